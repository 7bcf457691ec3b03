#!/usr/bin/env bash
# Packaging: what `cmake --install` lays out, the Debian package CPack builds from the
# same rules, the systemd unit (systemd-analyze verify and its exposure score), the
# manual pages (rendered with every warning on), the logrotate rules (logrotate -d, and
# one real rotation of a running server's log), -h/--help and --version of the
# installed programs, and that the privilege the unit grants (an unprivileged user with
# its ambient capabilities) is enough for the server to bridge a port below 1024.
#
# Uses the build directory $TARVEX_PACKAGE_BUILD_DIR (default: build, which run-tests.sh
# has built); configures and builds it first when it is not there.
set -euo pipefail
cd "$(dirname "$0")/../.."

source tests/ci/lib.sh
version=$(project_version)
need_packages cmake g++ make systemd man-db groff-base dpkg-dev gzip util-linux iproute2 python3 logrotate

build_dir=${TARVEX_PACKAGE_BUILD_DIR:-build}
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j2 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the unprivileged server below runs the installed program from here

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Every file an install holds, relative to its prefix (the package's etc/ is /etc).
# Anything else is a stray.
expected_files="bin/tarvexclient
bin/tarvexserver
etc/default/tarvexserver
etc/logrotate.d/tarvex
lib/systemd/system/tarvexserver.service
share/man/man1/tarvexclient.1.gz
share/man/man1/tarvexserver.1.gz"

# files_under DIR: the files and links below DIR, relative to it, sorted.
files_under() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

# unit_check UNIT MANPATH: systemd-analyze verify must pass and say nothing (it reports
# an unknown key or a bad value as a warning and still exits 0).
unit_check() {
    local output
    output=$(MANPATH=$2 SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$1" </dev/null 2>&1) || { echo "$output"; return 1; }
    [[ -z $output ]] || { echo "$output"; return 1; }
}

# --- cmake --install into a DESTDIR ---------------------------------------------------
DESTDIR=$work/dest cmake --install "$build_dir" --prefix /usr/local >/dev/null
dest_prefix=$work/dest/usr/local
dest_files=$(files_under "$work/dest" | sed 's|^usr/local/||')
if [[ $dest_files == "$expected_files" ]]; then
    pass "cmake --install lays out bin/, share/man/man1 and lib/systemd/system"
else
    fail "cmake --install into DESTDIR holds other files than expected:"
    diff <(echo "$expected_files") <(echo "$dest_files") || true
fi
for program in tarvexserver tarvexclient; do
    [[ -x $dest_prefix/bin/$program ]] || fail "$program is not installed executable"
done
dest_unit=$dest_prefix/lib/systemd/system/tarvexserver.service
if grep -qx 'ExecStart=/usr/local/bin/tarvexserver $TARVEXSERVER_OPTIONS' "$dest_unit" &&
   grep -qx 'EnvironmentFile=-/usr/local/etc/default/tarvexserver' "$dest_unit" &&
   ! grep -q '@TARVEX' "$dest_unit"; then
    pass "the unit names the program and its options file under the install prefix"
else
    fail "the installed unit does not run /usr/local/bin/tarvexserver with the options of" \
        "/usr/local/etc/default/tarvexserver (or holds an unfilled @placeholder@)"
fi

# --- the unit, installed into a real prefix so that ExecStart and the man page exist --
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
unit=$work/prefix/lib/systemd/system/tarvexserver.service
if report=$(unit_check "$unit" "$work/prefix/share/man"); then
    pass "systemd-analyze verify accepts the unit"
else
    fail "systemd-analyze verify rejects the unit:"$'\n'"$report"
fi
# The same check must reject a broken copy, or it proves nothing.
mkdir -p "$work/broken"
for breakage in 's/^Restart=on-failure/Restart=sometimes/' 's/^ProtectSystem=/ProtectSytem=/' \
                's|^ExecStart=.*|ExecStart=/nonexistent/tarvexserver|' 's/^\[Service\]/[Servic]/'; do
    sed "$breakage" "$unit" >"$work/broken/tarvexserver.service"
    if unit_check "$work/broken/tarvexserver.service" "$work/prefix/share/man" >/dev/null; then
        fail "the unit check accepts a unit broken by '$breakage'"
    fi
done
for setting in Type=notify NotifyAccess=main WorkingDirectory=/var/log/tarvex LogsDirectory=tarvex Restart=on-failure \
               KillSignal=SIGTERM NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
               DynamicUser=yes AmbientCapabilities=CAP_NET_BIND_SERVICE \
               'ExecStartPre=-+ip route add local 240.0.0.0/4 dev lo src 127.0.0.1' \
               'ExecStopPost=-+ip route del local 240.0.0.0/4 dev lo'; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
if grep -q '^PrivateNetwork=\|^PrivateUsers=\|^IPAddressDeny=' "$unit"; then
    fail "the unit cuts the server off from the host's network"
fi
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
# AF_UNIX: the datagram to $NOTIFY_SOCKET that Type=notify waits for.
for family in AF_INET AF_INET6 AF_NETLINK AF_UNIX; do
    [[ -z $families || " $families " == *" $family "* ]] || fail "RestrictAddressFamilies= leaves out $family"
done
# Exposure as systemd scores it, times ten; 96 for a unit with no hardening at all.
if systemd-analyze security --offline=yes --threshold=30 "$unit" </dev/null >"$work/security" 2>&1; then
    pass "systemd-analyze security: $(grep -o 'exposure level.*' "$work/security")"
else
    fail "the unit's exposure is above 3.0:"$'\n'"$(grep '✗\|exposure' "$work/security")"
fi

# --- the Debian package ---------------------------------------------------------------
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$work"/cpack/tarvex_"$version"_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
    fail "cpack -G DEB made no tarvex_${version}_<arch>.deb"
else
    deb=${debs[0]}
    deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||; s|^\./etc/|etc/|' | LC_ALL=C sort)
    if [[ $deb_files == "$expected_files" ]]; then
        pass "the package holds the files cmake --install lays out, under /usr"
    else
        fail "the package holds other files than cmake --install:"
        diff <(echo "$expected_files") <(echo "$deb_files") || true
    fi
    [[ $(dpkg-deb -f "$deb" Package) == tarvex ]] || fail "package name is not tarvex"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
    [[ $(dpkg-deb -f "$deb" Maintainer) == *'<'*@*'>' ]] || fail "Maintainer is not 'Name <address>'"
    [[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "the package has no Description"
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends ($depends) misses libc6 or libstdc++6"
    dpkg-deb -e "$deb" "$work/control"
    [[ $(cat "$work/control/conffiles" 2>/dev/null) == $'/etc/logrotate.d/tarvex\n/etc/default/tarvexserver' ]] ||
        fail "the package's conffiles do not name /etc/logrotate.d/tarvex and /etc/default/tarvexserver"
    for script in postinst prerm postrm; do
        [[ -x $work/control/$script ]] && sh -n "$work/control/$script" || fail "maintainer script $script missing or broken"
    done
    dpkg-deb -x "$deb" "$work/root"
    deb_unit=$work/root/usr/lib/systemd/system/tarvexserver.service
    if grep -qx 'ExecStart=/usr/bin/tarvexserver $TARVEXSERVER_OPTIONS' "$deb_unit" &&
       grep -qx 'EnvironmentFile=-/etc/default/tarvexserver' "$deb_unit" &&
       [[ -f $work/root/etc/default/tarvexserver ]]; then
        # Checked where the package was unpacked: the same unit with ExecStart moved there.
        sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$deb_unit" >"$work/broken/tarvexserver.service"
        if report=$(unit_check "$work/broken/tarvexserver.service" "$work/root/usr/share/man"); then
            pass "the package's unit runs /usr/bin/tarvexserver and verifies"
        else
            fail "systemd-analyze verify rejects the package's unit:"$'\n'"$report"
        fi
    else
        fail "the package's unit does not run /usr/bin/tarvexserver with the options of /etc/default/tarvexserver"
    fi
    pass "package: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version), Depends: $depends"
fi

# --- manual pages ---------------------------------------------------------------------
for program in tarvexserver tarvexclient; do
    page=$dest_prefix/share/man/man1/$program.1.gz
    warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $program.1:"$'\n'"$warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$page" 2>"$work/man-stderr")
    [[ ! -s $work/man-stderr ]] || fail "man -l warns on $program.1.gz:"$'\n'"$(cat "$work/man-stderr")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "$section" <<<"$rendered" || fail "$program(1) has no $section section"
    done
    grep -Eq "^ +$program +- " <<<"$rendered" || fail "$program(1) NAME line does not name $program"
done
pass "manual pages render without warnings"

# --- -h/--help and --version of the installed programs --------------------------------
# The server is only ever started inside a private network namespace.
if unshare -n true 2>/dev/null; then
    in_namespace=(unshare -n)
    namespaces=yes
else
    in_namespace=()
    namespaces=no
fi
for program in tarvexserver tarvexclient; do
    if [[ $program == tarvexserver && $namespaces == no ]]; then
        echo "SKIP: $program --help/--version (unshare -n not permitted here)"
        continue
    fi
    mkdir "$work/cwd-$program"
    for flag in -h --help --version; do
        status=0
        output=$(cd "$work/cwd-$program" && "${in_namespace[@]}" "$dest_prefix/bin/$program" "$flag" </dev/null) || status=$?
        [[ $status -eq 0 ]] || fail "$program $flag exits with $status"
        case $flag in
            --version) [[ $output == "$program $version" ]] || fail "$program --version printed '$output'" ;;
            *) [[ $output == "usage: $program"* ]] || fail "$program $flag printed no usage" ;;
        esac
    done
    [[ -z $(ls -A "$work/cwd-$program") ]] || fail "$program -h/--version left files in its working directory"
done
pass "-h, --help and --version answer with status 0"

# --- the unit's options file ----------------------------------------------------------
# TARVEXSERVER_OPTIONS as the unit passes it: read from the options file, split at blanks
# into arguments ($VAR unquoted, as systemd does for ExecStart). The file as shipped sets
# none; one with a bad option ends the server at once with status 2 and the usage line,
# before it binds anything, which is what stops the unit's start.
options_file=$dest_prefix/etc/default/tarvexserver
run_with_options_file() {
    (set -a && . "$1" && cd "$work/cwd-options" &&
        exec "${in_namespace[@]}" "$dest_prefix/bin/tarvexserver" $TARVEXSERVER_OPTIONS "${@:2}" </dev/null)
}
if [[ $namespaces == no ]]; then
    echo "SKIP: the options file (unshare -n not permitted here)"
else
    mkdir "$work/cwd-options"
    shipped=$(set -a && . "$options_file" && echo "[$TARVEXSERVER_OPTIONS]")
    [[ $shipped == "[]" ]] || fail "the shipped options file sets options: $shipped"
    sed 's/^TARVEXSERVER_OPTIONS=.*/TARVEXSERVER_OPTIONS="--exclude 25,8000-8099 --allow 2001:db8::\/32"/' \
        "$options_file" >"$work/options-good"
    status=0
    output=$(run_with_options_file "$work/options-good" --plan 2>&1) || status=$?
    [[ $status -eq 0 && $output == "PORT "* ]] || fail "options from the file with --plan: status $status, '$output'"
    sed 's/^TARVEXSERVER_OPTIONS=.*/TARVEXSERVER_OPTIONS="--exclude 25 --source-adress fd00::1"/' \
        "$options_file" >"$work/options-bad"
    status=0
    output=$(run_with_options_file "$work/options-bad" 2>&1) || status=$?
    [[ $status -eq 2 && $output == *"unknown option: --source-adress"*"usage: tarvexserver"* ]] ||
        fail "a bad option from the file: status $status, '$output'"
    [[ -z $(ls -A "$work/cwd-options") ]] || fail "a bad option from the file left files in the working directory"
    grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "the unit restarts after a bad option"
    pass "the options file: none shipped, taken as the unit splits it, a bad one ends the start with status 2"
fi

# --- logrotate ------------------------------------------------------------------------
# logrotate_check CONFIG: logrotate -d (reads the rules, changes nothing) must report
# no error and rotate /var/log/tarvex/*.log weekly, four rotations; the rules compress
# the moved files a rotation late (a record may still reach one right after the move).
logrotate_check() {
    local output
    output=$(logrotate -d -s "$work/logrotate.state" "$1" 2>&1) || { echo "$output"; return 1; }
    if grep -qi 'error' <<<"$output" ||
       ! grep -q 'rotating pattern: /var/log/tarvex/\*\.log  *weekly (4 rotations)' <<<"$output" ||
       ! grep -q 'old logs are removed' <<<"$output" || ! grep -qx $'\tcompress' "$1" ||
       ! grep -qx $'\tdelaycompress' "$1"; then
        echo "$output"
        return 1
    fi
}
rotate_rules=$work/root/etc/logrotate.d/tarvex
if [[ ! -f $rotate_rules ]]; then
    fail "the package has no /etc/logrotate.d/tarvex"
else
    if report=$(logrotate_check "$rotate_rules"); then
        pass "logrotate -d accepts /etc/logrotate.d/tarvex: weekly, 4 rotations, compressed"
    else
        fail "logrotate -d on /etc/logrotate.d/tarvex:"$'\n'"$report"
    fi
    for breakage in 's/weekly/weakly/' 's/rotate 4/rotate four/' 's/endscript//'; do
        sed "$breakage" "$rotate_rules" >"$work/broken/tarvex.logrotate"
        if logrotate_check "$work/broken/tarvex.logrotate" >/dev/null; then
            fail "the logrotate check accepts rules broken by '$breakage'"
        fi
    done
    grep -q 'systemctl kill .*--signal=HUP tarvexserver\.service' "$rotate_rules" ||
        fail "the rules' postrotate does not send SIGHUP to tarvexserver.service"

    # One real rotation: the same rules for a running server's directory, with the
    # postrotate sending SIGHUP to that server. The old file keeps the banner; the server
    # goes on in a new file under the old name.
    if [[ $namespaces == yes ]]; then
        mkdir -p "$work/rotation"
        sed -e "s|^/var/log/tarvex/|$work/rotation/|" \
            -e "s|systemctl kill .*tarvexserver\.service|kill -HUP \$(cat $work/rotation/pid)|" \
            "$rotate_rules" >"$work/rotation.conf"
        (cd "$work/rotation" && exec unshare -n "$dest_prefix/bin/tarvexserver" </dev/null 2>/dev/null) &
        echo $! >"$work/rotation/pid"
        rotation_log=$work/rotation/tarvexserver.log
        wait_for_text() {  # wait_for_text FILE TEXT: up to 10 s
            local deadline=$((SECONDS + 10))
            while ((SECONDS < deadline)); do
                grep -q "$2" "$1" 2>/dev/null && return 0
                sleep 0.1
            done
            return 1
        }
        if ! wait_for_text "$rotation_log" "INFO: starting tarvexserver v$version"; then
            fail "the server for the rotation did not start"
        elif ! logrotate -f -s "$work/logrotate.state" "$work/rotation.conf" >"$work/rotation.out" 2>&1; then
            fail "logrotate -f failed:"$'\n'"$(cat "$work/rotation.out")"
        elif wait_for_text "$rotation_log" 'INFO: log file reopened$' &&
             grep -q "INFO: starting tarvexserver v$version" "$rotation_log.1" &&
             ! grep -q 'starting tarvexserver' "$rotation_log"; then
            pass "a rotation moves the log away and the server reopens it on SIGHUP"
        else
            fail "after the rotation: $(ls "$work/rotation")"$'\n'"$(cat "$rotation_log" 2>/dev/null)"
        fi
        kill -TERM "$(cat "$work/rotation/pid")" 2>/dev/null || true
        wait "$(cat "$work/rotation/pid")" || fail "the server ended with $? after SIGTERM"
    else
        echo "SKIP: real rotation (unshare -n not permitted here)"
    fi
fi

# --- the unit's privilege is enough to bridge a port below 1024 -----------------------
cat >"$work/privilege_check.py" <<'EOF'
# Inside a private network namespace: a service listens on 127.0.0.1:80 and the
# installed server runs either as root ("root") or as an unprivileged user with no new
# privileges and the ambient capabilities given ("+net_bind_service", or "" for none).
# START_PRE and STOP_POST, when given, are the unit's ExecStartPre= and ExecStopPost=
# commands, run as root as systemd runs them: the source pool's route must be there
# before the server starts (its plan then gives clients the pool, and it logs no word of
# a missing pool) and gone after it stopped. Without them the plan says 127.a.b.c.
# Expected: with "bridge" it bridges the port on [::1]:80 and relays; with "refused" it
# puts the port on its ignore list. Either way SIGTERM ends it with status 0. First,
# `--plan` under the same privilege must say so beforehand: "80 [::1] loopback" or
# "80 - privileged".
import os, shlex, socket, subprocess, sys, time

server, workdir, capabilities, expected, start_pre, stop_post = sys.argv[1:7]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

def pool_route():
    routes = subprocess.run(["ip", "route", "show", "table", "local"], capture_output=True, text=True).stdout
    return "local 240.0.0.0/4 dev lo" in routes

if pool_route():
    sys.exit("a new namespace has the pool's route")
if start_pre:
    subprocess.run(shlex.split(start_pre), check=True)
    if not pool_route():
        sys.exit(f"no pool route after ExecStartPre: {start_pre}")
# Ports below 1024 are privileged here whatever the host's containers set.
with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as sysctl:
    sysctl.write("1024")
service = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
service.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
service.bind(("127.0.0.1", 80))
service.listen(5)
service.settimeout(5)

with open("/proc/uptime") as uptime:
    first_scan_wait = max(0.0, 61.0 - float(uptime.read().split()[0]))
deadline = time.monotonic() + first_scan_wait + 15.0
log_path = os.path.join(workdir, "tarvexserver.log")
command = [server]
if capabilities != "root":
    caps = "-all" + ("," + capabilities if capabilities else "")
    command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=" + caps,
               "--ambient-caps=" + caps, "--bounding-set=" + caps, "--no-new-privs"] + command
plan = subprocess.run(command + ["--plan"], cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, text=True)
planned = [line.split()[:3] for line in plan.stdout.splitlines()[1:]]
wanted = ["80", "[::1]", "loopback"] if expected == "bridge" else ["80", "-", "privileged"]
source = ["source", "240.0.0.0/4", "pool"] if start_pre else ["source", "127.1.0.0-127.255.255.254", "loopback"]
if planned[-1:] == [source]:
    planned.pop()
else:
    sys.exit(f"--plan printed {plan.stdout!r}, expected a last line starting {' '.join(source)}")
if plan.returncode != 0 or planned != [wanted] or os.listdir(workdir):
    sys.exit(f"--plan ended with {plan.returncode}, printed {plan.stdout!r} (expected {wanted}), "
             f"left {os.listdir(workdir)}")
process = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def log_text():
    try:
        with open(log_path) as log:
            return log.read()
    except FileNotFoundError:
        return ""

def wait_for(condition, what):
    while time.monotonic() < deadline:
        if condition():
            return
        if process.poll() is not None:
            sys.exit(f"server ended with {process.returncode} while waiting for {what}\n{log_text()}")
        time.sleep(0.05)
    sys.exit(f"no {what} before the deadline\n{log_text()}")

def relayed():
    if "ignore list" in log_text():
        sys.exit("port 80 went on the ignore list\n" + log_text())
    try:
        client = socket.create_connection(("::1", 80), timeout=2)
    except OSError:
        return False
    with client:
        peer, _ = service.accept()
        with peer:
            peer.sendall(b"hello")
        received = b""
        while len(received) < 5 and time.monotonic() < deadline:
            chunk = client.recv(5 - len(received))
            if not chunk:
                break
            received += chunk
        if received != b"hello":
            sys.exit(f"bridge relayed {received!r}, expected b'hello'")
    return True

try:
    wait_for(lambda: "found new ipv4-only port 80" in log_text(), "scan of port 80")
    if expected == "bridge":
        wait_for(relayed, "bridge on [::1]:80")
    else:
        wait_for(lambda: "bind/listen exception - adding port 80 to ignore list" in log_text(),
                 "refused bind of port 80")
finally:
    if process.poll() is None:
        process.terminate()
    try:
        status = process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        sys.exit("server did not end on SIGTERM")
if status != 0:
    sys.exit(f"server ended with {status} on SIGTERM")
if ("no source pool" in log_text()) == bool(start_pre):
    sys.exit("the server's word of the source pool is wrong\n" + log_text())
if stop_post:
    subprocess.run(shlex.split(stop_post), check=True)
    if pool_route():
        sys.exit(f"the pool's route is still there after ExecStopPost: {stop_post}")
EOF
# The privilege the unit grants: root, or (DynamicUser=/User=) an unprivileged user with
# the unit's AmbientCapabilities=. It must bridge port 80; an unprivileged user with no
# capability must not, which shows that the check really drops privileges.
if grep -qx 'DynamicUser=yes' "$unit" || grep -q '^User=' "$unit"; then
    unit_privilege=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr ' ' '\n' | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -)
else
    unit_privilege=root
fi
# The unit's route steps, as systemd runs them (ExecStartPre=+/ExecStopPost=+: as root;
# "-": a failure does not fail the unit).
start_pre=$(sed -n 's/^ExecStartPre=[-+]*//p' "$unit")
stop_post=$(sed -n 's/^ExecStopPost=[-+]*//p' "$unit")
if [[ $namespaces == yes && $(id -u) -eq 0 ]]; then
    for case in "$unit_privilege:bridge:the unit's privilege and route steps:yes" ":refused:no capability:"; do
        IFS=: read -r privilege expected name steps <<<"$case"
        workdir=$work/run-$expected
        mkdir -p "$workdir" && chown 65534:65534 "$workdir"
        if report=$(unshare -n python3 "$work/privilege_check.py" "$work/prefix/bin/tarvexserver" "$workdir" \
                    "$privilege" "$expected" "${steps:+$start_pre}" "${steps:+$stop_post}" 2>&1); then
            pass "server with $name (${privilege:-none}): port 80 $expected"
        else
            fail "server with $name (${privilege:-none}), expected port 80 $expected:"$'\n'"$report"
        fi
    done
else
    echo "SKIP: privilege check (needs root and unshare -n)"
fi

if ((failures)); then
    echo "packaging: $failures check(s) failed" >&2
    exit 1
fi
echo "packaging: all checks passed"
