#!/usr/bin/env bash
# The Windows installer: tarvex-<version>-win64.exe, made by CPack's NSIS generator from the
# cross build in build-windows (built by 50-windows.sh; configured here when missing),
# then run under Wine in a fresh prefix: silent install, the service registered and not
# started, started through the service manager with its log under ProgramData, stopped
# with exit code 0, a start that fails (its log file cannot be opened) stopped with a
# service-specific exit code 1, a start with a bad option on its command line stopped with
# exit code 2 and the reason in its log, and a silent uninstall that stops and removes the service
# and the program files and leaves the log folder.
#
# What Wine cannot show, and where it is checked instead: Wine's sc.exe has no `config`,
# `qc`, `failureflag` or `control` (the start type is read from the registry here; the
# reopen control and the exit codes are driven directly in tests/windows_service_test.cpp),
# and Wine's service manager takes no recovery action after a failure.
#
# The server runs only inside a private network namespace: as root the stage runs in
# one (and is skipped where there is none).
set -euo pipefail
cd "$(dirname "$0")/../.."

source tests/ci/lib.sh
version=$(project_version)
need_packages g++-mingw-w64-x86-64-posix wine wine64 nsis groff-base googletest cmake make iproute2 util-linux
use_compiler_cache

build=build-windows

if [[ ${1:-} != --inside ]]; then
    if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
        exec unshare --net bash "$0" --inside
    fi
    echo "SKIP: the Windows installer stage runs the server, which needs a private network namespace (root)"
    exit 0
fi

started=$SECONDS
ip link set lo up
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/tarvex-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineserver -p
wineboot -i >/dev/null 2>&1 || true
[[ -d $WINEPREFIX/drive_c/windows/system32 ]] || { echo "wineboot did not set up $WINEPREFIX" >&2; exit 1; }
# Setting up a fresh prefix leaves two service managers running, each with its own
# service database, and each sc.exe reaches either: start the prefix again with one.
wineserver -k
wineserver -w
wineserver -p
wineboot >/dev/null 2>&1 || true
wine explorer /desktop=Default,640x480 </dev/null >/dev/null 2>&1 &

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 >/dev/null
(cd "$build" && cpack -G NSIS >cpack-nsis.log 2>&1) || { cat "$build/cpack-nsis.log"; exit 1; }
installer=$PWD/$build/tarvex-$version-win64.exe
[[ -f $installer ]] || { echo "cpack made no $installer" >&2; exit 1; }
echo "installer: ${installer##*/}, $(stat -c %s "$installer") bytes"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

program_dir=$WINEPREFIX/drive_c/Program\ Files/tarvex
log_dir=$WINEPREFIX/drive_c/ProgramData/tarvex
log=$log_dir/tarvexserver.log

# The helpers never fail the script: a missing service or value reads as empty.
sc() { wine sc.exe "$@" 2>/dev/null | tr -d '\r' || true; }
# query_field NAME: the value of one line of `sc query tarvexserver` ("STATE", "WIN32_EXIT_CODE", ...).
query_field() { sc query tarvexserver | sed -n "s/^ *$1 *: *\([0-9]*\).*/\1/p"; }
# wait_for_state NUMBER: waits up to 20 s for the service's state (1 stopped, 4 running).
wait_for_state() {
    local deadline=$((SECONDS + 20))
    while ((SECONDS < deadline)); do
        [[ $(query_field STATE) == "$1" ]] && return 0
        sleep 0.2
    done
    return 1
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
    local deadline=$((SECONDS + $1))
    shift
    while ((SECONDS < deadline)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}
service_key='HKLM\System\CurrentControlSet\Services\tarvexserver'
registry_value() {
    { wine reg query "$service_key" /v "$1" 2>/dev/null || true; } | tr -d '\r' |
        awk -v name="$1" '$1 == name {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'
}

# --- silent install ---------------------------------------------------------------------
status=0
wine "$installer" /S || status=$?
[[ $status -eq 0 ]] || fail "the silent install ended with $status"
installed=$(ls "$program_dir" 2>/dev/null | LC_ALL=C sort | paste -sd' ' || true)
expected="README.txt Uninstall.exe tarvexclient.exe tarvexclient.txt tarvexserver.exe tarvexserver.txt"
[[ $installed == "$expected" ]] && pass "installed into Program Files\\tarvex: $installed" ||
    fail "Program Files\\tarvex holds '$installed', expected '$expected'"
grep -q $'\r$' "$program_dir/tarvexserver.txt" && grep -q '^NAME' "$program_dir/tarvexserver.txt" ||
    fail "tarvexserver.txt is not the manual page as text with CR LF line ends"

# --- registered, demand start, not started ---------------------------------------------
if [[ $(query_field STATE) == 1 ]]; then
    pass "sc query tarvexserver: registered, STOPPED"
else
    fail "sc query tarvexserver after the install:"$'\n'"$(sc query tarvexserver)"
fi
[[ $(registry_value Start) == 0x3 ]] && pass "start type: demand" || fail "start type is '$(registry_value Start)', not demand (0x3)"
image=$(registry_value ImagePath)
[[ $image == '"C:\Program Files\tarvex\tarvexserver.exe"' ]] || fail "ImagePath is $image (unquoted, or elsewhere)"
[[ ! -e $log ]] || fail "the install started the server (a log exists)"

# --- start and stop ---------------------------------------------------------------------
start_output=$(wine sc.exe start tarvexserver 2>&1 | tr -d '\r' || true)
if wait_for_state 4; then
    pass "sc start tarvexserver: RUNNING"
else
    fail "the service did not reach RUNNING:"$'\n'"$start_output"$'\n'"$(sc query tarvexserver)"
fi
banner() { { tr -d '\r' <"$log" || true; } 2>/dev/null | grep -q ": INFO: starting tarvexserver v$version\$"; }
if wait_for 10 banner; then
    pass "log under ProgramData\\tarvex with the banner"
else
    fail "no banner in ProgramData\\tarvex\\tarvexserver.log:"$'\n'"$(cat "$log" 2>/dev/null)"
fi
sc stop tarvexserver >/dev/null
if wait_for_state 1 && [[ $(query_field WIN32_EXIT_CODE) == 0 && $(query_field SERVICE_EXIT_CODE) == 0 ]]; then
    pass "sc stop tarvexserver: STOPPED, exit code 0"
else
    fail "after sc stop:"$'\n'"$(sc query tarvexserver)"
fi
! grep -q CRITICAL "$log" || fail "the log has a critical record:"$'\n'"$(cat "$log")"

# --- a start that fails: the log file cannot be opened -----------------------------------
mv "$log" "$log.kept"
mkdir "$log"
sc start tarvexserver >/dev/null
if wait_for_state 1 && [[ $(query_field WIN32_EXIT_CODE) == 1066 && $(query_field SERVICE_EXIT_CODE) == 1 ]]; then
    pass "a failed start: STOPPED, WIN32_EXIT_CODE 1066 (service-specific), SERVICE_EXIT_CODE 1"
else
    fail "after a start whose log cannot be opened:"$'\n'"$(sc query tarvexserver)"
fi
rmdir "$log"
mv "$log.kept" "$log"

# --- an upgrade keeps the operator's options ----------------------------------------------
# Set as `sc config tarvexserver binPath= ...` would (Wine's sc.exe has no `config`): in the
# registry, which Wine's service manager reads only at its start, so the command line it
# then runs is the one the installer gave it.
# The program's path as `sc config` is told it (quoted), and as an operator may have left it.
options='--exclude 25,3306 --allow fd00::/8'
program='"C:\Program Files\tarvex\tarvexserver.exe"'
for registered in "C:\\Program Files\\tarvex\\tarvexserver.exe  $options" "$program $options"; do
    wine reg add "$service_key" /v ImagePath /t REG_EXPAND_SZ /d "$registered" /f >/dev/null 2>&1 ||
        fail "could not set the options in the registry"
    status=0
    wine "$installer" /S || status=$?
    [[ $status -eq 0 ]] || fail "the silent upgrade ended with $status"
    image=$(registry_value ImagePath)
    [[ $image == "$program $options" ]] && pass "an upgrade over '$registered' gives ImagePath $image" ||
        fail "after an upgrade over '$registered' ImagePath is '$image', not '$program $options'"
done
[[ $(registry_value Start) == 0x3 ]] || fail "the upgrade changed the start type to '$(registry_value Start)'"
# The process of this prefix's server and its command line, once it runs.
server_command_line() {
    local pid
    for pid in $(pgrep -f 'tarvexserver\.exe' || true); do
        if grep -qz "^WINEPREFIX=$WINEPREFIX\$" "/proc/$pid/environ" 2>/dev/null; then
            tr '\0' ' ' <"/proc/$pid/cmdline"
            return 0
        fi
    done
    return 1
}
sc start tarvexserver >/dev/null
if wait_for_state 4 && [[ $(server_command_line) == *"tarvexserver.exe $options"* ]]; then
    pass "the service runs with the kept options"
else
    fail "the service after the upgrade: $(server_command_line || true)"$'\n'"$(sc query tarvexserver)"
fi
sc stop tarvexserver >/dev/null
wait_for_state 1 || fail "the service did not stop after the upgrade"

# --- a bad option on the registered command line -----------------------------------------
# The service has no console: the reason goes to its log and the stop carries exit code 2.
# Registered through the installer again, which keeps the options and tells the service
# manager of them; then the good options are registered back the same way.
register_options() {  # register_options OPTIONS: the service's command line, through an upgrade
    wine reg add "$service_key" /v ImagePath /t REG_EXPAND_SZ /d "$program $1" /f >/dev/null 2>&1 ||
        fail "could not set the options in the registry"
    wine "$installer" /S || fail "the silent upgrade over '$1' ended with $?"
}
register_options "$options --exclued 22"
refusal_records() {
    { tr -d '\r' <"$log" || true; } 2>/dev/null | grep -c ': ERROR: tarvexserver: unknown option: --exclued$' || true
}
refused_stop() {
    [[ $(query_field STATE) == 1 && $(query_field WIN32_EXIT_CODE) == 1066 && $(query_field SERVICE_EXIT_CODE) == 2 ]]
}
sc start tarvexserver >/dev/null
if wait_for 20 refused_stop; then
    pass "a bad option: STOPPED, WIN32_EXIT_CODE 1066 (service-specific), SERVICE_EXIT_CODE 2"
else
    fail "after a start with a bad option:"$'\n'"$(sc query tarvexserver)"
fi
# The record is written before the stop is reported.
[[ $(refusal_records) == 1 ]] && pass "the bad option's reason is in the log, once" ||
    fail "$(refusal_records) ERROR records of the bad option in the log:"$'\n'"$(tail -n 5 "$log" 2>/dev/null)"
register_options "$options"

# --- silent uninstall, with the service running -------------------------------------------
# Whether a server of this prefix runs (the other stages' Wine prefixes are not ours).
server_running() {
    local pid
    for pid in $(pgrep -f 'tarvexserver\.exe' || true); do
        grep -qz "^WINEPREFIX=$WINEPREFIX\$" "/proc/$pid/environ" 2>/dev/null && return 0
    done
    return 1
}
sc start tarvexserver >/dev/null
wait_for_state 4 || fail "the service did not start again before the uninstall"
server_running || fail "no tarvexserver.exe process seen while the service runs"
wine "$program_dir/Uninstall.exe" /S || fail "the silent uninstall ended with $?"
# The uninstaller runs a copy of itself and returns at once; wait for it to finish.
if wait_for 30 test ! -e "$program_dir"; then
    pass "silent uninstall removed Program Files\\tarvex"
else
    fail "Program Files\\tarvex is still there: $(ls "$program_dir")"
fi
if wait_for 10 bash -c "! wine sc.exe query tarvexserver >/dev/null 2>&1"; then
    pass "the service is removed"
else
    fail "the service is still registered:"$'\n'"$(sc query tarvexserver)"
fi
not_running() { ! server_running; }
if wait_for 10 not_running; then
    pass "the uninstall stopped the running service"
else
    fail "tarvexserver.exe still runs after the uninstall"
fi
banner && pass "the log folder stays" || fail "the uninstall removed the log"

echo "windows installer stage: $((SECONDS - started)) s"
if ((failures)); then
    echo "windows installer: $failures check(s) failed" >&2
    exit 1
fi
echo "windows installer: all checks passed"
