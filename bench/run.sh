#!/usr/bin/env bash
# The relay benchmark: tarvex beside socat, 6tunnel, haproxy (TCP mode) and rinetd, all in
# one private network namespace. Prints one Markdown table and writes it, with the raw
# figures, to bench/results/. Then the UDP rows (bench/udp_bench.py): tarvexserver beside
# nginx's stream module in UDP mode and socat, in the same namespace.
#
#   bench/run.sh [--smoke] [--build DIR] [--peers auto|yes|no] [--only NAME,...] [--reps N]
#                [--loads bulk,rtt,rate,stall,verify,idle,synloss,burst,idlecpu,teardown,churncpu,relisten,flapcpu]
#                [--no-scan] [--udp yes|no|only]
#                [--compare BINDIR] [--keep]
#
#   --smoke   tiny loads, one run each, no peers unless --peers yes; fails when a figure
#             is missing (CI runs this)
#   --build   the CMake build directory (default: build); built here when its tools are missing
#   --peers   auto: the peers that are installed (as root, installed with apt-get first)
#   --only    run only these relays (tarvexserver, tarvexclient, socat, haproxy, ...)
#   --loads, --no-scan  run only some of the loads (a partial table; for tuning); idlecpu,
#             teardown, churncpu, relisten and flapcpu are tarvexserver's alone, e.g.
#             --only tarvexserver --loads teardown,churncpu,relisten,flapcpu --no-scan
#   --compare  the bin directory of a second tarvex build, run as one more peer (A/B tuning)
#   --udp     yes (default): the TCP table, then the UDP one; no: TCP alone; only: UDP alone
#   --keep    keep the relays' working directories (their logs) under /tmp
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=build
smoke=0
peers=auto
pass=()
udp_pass=()
udp=yes
args=("$@")
while (($#)); do
    case $1 in
        --smoke) smoke=1; pass+=(--smoke); udp_pass+=(--smoke) ;;
        --build) build=$2; shift ;;
        --peers) peers=$2; pass+=(--peers "$2"); udp_pass+=(--peers "$2"); shift ;;
        --only) pass+=("$1" "$2"); udp_pass+=("$1" "$2"); shift ;;
        --reps|--loads) pass+=("$1" "$2"); shift ;;
        --udp) udp=$2; shift ;;
        --no-scan) pass+=("$1") ;;
        --keep) pass+=("$1"); udp_pass+=("$1") ;;
        --compare) pass+=(--compare "$(cd "$2" && pwd)"); udp_pass+=(--compare "$(cd "$2" && pwd)"); shift ;;
        -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $build = /* ]] || build=$root/$build
bindir=$build/bin

if [[ ${TARVEX_BENCH_INSIDE:-} != 1 ]]; then
    tools=(tarvexserver tarvexclient tarvex_bench_load tarvex_bench_scan tarvexserver_unfiltered tarvex_bench_udp_load)
    for tool in "${tools[@]}"; do
        if [[ ! -x $bindir/$tool ]]; then
            cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
            cmake --build "$build" -j2 --target "${tools[@]}"
            break
        fi
    done
    want_peers=0
    [[ $peers = yes || ($peers = auto && $smoke = 0) ]] && want_peers=1
    # iptables drops SYNs for the lost-SYN load; the peers only when they are run.
    wanted=(iptables)
    ((want_peers)) && wanted+=(socat 6tunnel haproxy rinetd)
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        missing=()
        for package in "${wanted[@]}"; do
            dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
        done
        if ((${#missing[@]})); then
            echo "installing ${missing[*]}" >&2
            # No daemons are started in a container without an init; a package that does not
            # install is left out (its rows say so). A clean host may have no package lists yet.
            install_missing() {
                DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
                    --no-install-recommends "${missing[@]}" >/dev/null 2>&1
            }
            install_missing ||
                { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null 2>&1 &&
                      install_missing; } ||
                echo "could not install ${missing[*]}; going on without them" >&2
        fi
    fi
    # nginx (its stream module for the UDP rows) ships a daemon: installed with every service
    # start refused, and run by the benchmark alone, in its namespace, with a config of its own.
    if ((want_peers)) && [[ $udp != no && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        source "$root/tests/ci/lib.sh"
        (need_packages_without_services nginx libnginx-mod-stream) >/dev/null 2>&1 ||
            echo "could not install nginx's stream module; the UDP rows go on without it" >&2
    fi
    if ! unshare -n true 2>/dev/null; then
        echo "bench: cannot create a network namespace (unshare -n needs root); not run" >&2
        exit 77
    fi
    # A mount namespace too where allowed, for a private /etc/hosts (below).
    if unshare -n -m --propagation private true 2>/dev/null; then
        exec unshare -n -m --propagation private env TARVEX_BENCH_INSIDE=1 TARVEX_BENCH_MOUNT=1 bash "$0" "${args[@]}"
    fi
    exec unshare -n env TARVEX_BENCH_INSIDE=1 bash "$0" "${args[@]}"
fi

# Inside the private network namespace from here on.
ip link set lo up
# An address of another host, for clients that are not this host (bench.py REMOTE_CLIENT_V6).
ip -6 addr add fd00::1/128 dev lo nodad
# tarvexclient takes a host name for its IPv6 target; give ::1 one for this namespace only.
# Without a mount namespace bench.py looks for a name the host already has for ::1.
if [[ ${TARVEX_BENCH_MOUNT:-} = 1 ]]; then
    hosts=$(mktemp)
    trap 'rm -f "$hosts"' EXIT
    printf '127.0.0.1 localhost\n::1 tarvex-bench-v6\n' >"$hosts"
    mount --bind "$hosts" /etc/hosts
fi
# Many short connections in a row: a wide port range, and TIME_WAIT ports reused. The
# range stays above the benchmark's own listening ports (7000-7100), which an outgoing
# connection would otherwise take now and then.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1
# 10,000 idle pairs need more than 20,000 descriptors in the relay; raise the hard limit
# where we may (the programs raise their soft limit to it).
ulimit -Hn 200000 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"
if [[ $udp != only ]]; then
    python3 "$root/bench/bench.py" --bindir "$bindir" --results "$root/bench/results" "${pass[@]}"
fi
if [[ $udp != no ]]; then
    python3 "$root/bench/udp_bench.py" --bindir "$bindir" --results "$root/bench/results" "${udp_pass[@]}"
fi
