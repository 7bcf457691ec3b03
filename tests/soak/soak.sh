#!/usr/bin/env bash
# The fault soak of tarvexserver and tarvexclient, as root:
#   tests/soak/soak.sh [tarvex_soak flags: --seed N --round-seconds S --extra-rounds N
#                       --concurrency C --launch-rate R]
# Builds both programs and the driver in build-soak (TARVEX_SOAK_BUILD to change it; an
# existing build directory keeps its configuration), then
# re-runs itself in a private network and mount namespace: lo up, fd00::1 on lo, and an
# /etc/hosts of its own in which "soakpeer" is ::1. There it first tries every kind of
# bad client argument against the real binary, then runs tests/soak/soak_driver.cpp.
# The programs' logs stay in build-soak/run/ for a look afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARVEX_SOAK_BUILD:-$root/build-soak}

if [[ -z ${TARVEX_SOAK_INSIDE:-} ]]; then
    # A build directory that exists (the main build, say) is built as it is configured.
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF -DTARVEX_WERROR=ON >/dev/null
    fi
    cmake --build "$build" -j2 --target tarvexserver tarvexclient
    cmake -S "$root/tests/soak" -B "$build/driver" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build/driver" -j2
    exec unshare --net --mount env TARVEX_SOAK_INSIDE=1 TARVEX_SOAK_BUILD="$build" bash "$0" "$@"
fi

# ---- inside the private namespaces
ip link set lo up
ip -6 addr add fd00::1/128 dev lo nodad
run=$build/run
rm -rf "$run"
mkdir -p "$run"
printf '127.0.0.1 localhost\n::1 soakpeer\n' >"$run/hosts"
mount --bind "$run/hosts" /etc/hosts

client=$build/bin/tarvexclient
server=$build/bin/tarvexserver
passed=0
failed=0
fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}

# Waits up to 5 s for a line matching the pattern in the file.
wait_for_line() {
    local file=$1 pattern=$2
    for _ in $(seq 100); do
        grep -qF -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Waits up to 5 s for a TCP listener on the port.
wait_for_listener() {
    for _ in $(seq 100); do
        [[ -n $(ss -ltnH "sport = :$1") ]] && return 0
        sleep 0.05
    done
    return 1
}

# ---- bad client arguments: each ends the client at start with one critical record
# (the failure and its trace), a failure status, no crash and no hang.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 18095)); s.listen(1)

time.sleep(60)' &
holder=$!
wait_for_listener 18095 || fail "port holder did not start"

long_field=$(head -c 60000 /dev/zero | tr '\0' 'A')
# argument | what the trace must name
start_failures=(
    "<none>|ParseError: expected LOCALPORT:HOST:REMOTEPORT, got no argument"
    "|ParseError: expected LOCALPORT:HOST:REMOTEPORT, got \"\" with 1 colon-separated field"
    "::|the local port \"\" is not a whole number"
    "8080|with 1 colon-separated field"
    "8080:80|with 2 colon-separated fields"
    "1:soakpeer:2:3|with 4 colon-separated fields"
    "8080:::1:80|with 5 colon-separated fields"
    ":soakpeer:80|the local port \"\" is not a whole number"
    "8080:soakpeer:|the remote port \"\" is not a whole number"
    "abc:soakpeer:80|the local port \"abc\""
    "8080:soakpeer:abc|the remote port \"abc\""
    "+:soakpeer:80|the local port \"+\""
    "-:soakpeer:80|the local port \"-\""
    " :soakpeer:80|the local port \" \""
    "0x50:soakpeer:80|the local port \"0x50\""
    "1e3:soakpeer:80|the local port \"1e3\""
    "80 80:soakpeer:80|the local port \"80 80\""
    "--5:soakpeer:80|the local port \"--5\""
    $'\xef\xbc\x98\xef\xbc\x90:soakpeer:80|is not a whole number'
    $'\xd9\xa1\xd9\xa2\xd9\xa3:soakpeer:80|is not a whole number'
    $'\xff\xfe:soakpeer:80|is not a whole number'
    $'80\x01:soakpeer:80|is not a whole number'
    "$long_field|with 1 colon-separated field"
    "99999999999999999999999999999:soakpeer:80|bind 127.0.0.1:99999999999999999999999999999: port must be 0-65535"
    "65536:soakpeer:80|port must be 0-65535"
    "-1:soakpeer:80|port must be 0-65535"
    "18095:soakpeer:80|bind 127.0.0.1:18095"
)
mkdir -p "$run/bad"
row=0
for entry in "${start_failures[@]}"; do
    argument=${entry%|*}
    expected=${entry##*|}
    row=$((row + 1))
    dir=$run/bad/$row
    mkdir -p "$dir"
    status=0
    if [[ $argument == "<none>" ]]; then
        (cd "$dir" && timeout -s KILL 10 "$client" </dev/null >/dev/null 2>stderr.txt) || status=$?
    else
        (cd "$dir" && timeout -s KILL 10 "$client" "$argument" </dev/null >/dev/null 2>stderr.txt) || status=$?
    fi
    shown=${argument:0:40}
    criticals=$(grep -c ': CRITICAL: unhandled exception$' "$dir/tarvexclient.log" 2>/dev/null || true)
    if ((status != 1)); then
        fail "argument '$shown': status $status, expected 1 (137 is a hang, above 128 a crash)"
    elif [[ $criticals != 1 ]] || ! grep -q ': CRITICAL: unhandled exception$' "$dir/stderr.txt"; then
        fail "argument '$shown': $criticals critical records"
    elif ! grep -qF -- "$expected" "$dir/tarvexclient.log"; then
        fail "argument '$shown': the trace does not say '$expected'"
    else
        passed=$((passed + 1))
    fi
done
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# ---- arguments that pass the start: the client keeps running, and the first connection
# fails with an error that names the problem; the host is logged as given, "%" and all.
# argument | the info line | what the error's trace must name
connect_failures=(
    '18096:%s%n%x:80|18096 %s%n%x 80|resolve "%s%n%x" for IPv6'
    '18097::80|18097  80|resolve "": empty host name'
    '18098:soakpeer:99999999999999999999|18098 soakpeer 99999999999999999999|connect [soakpeer]:99999999999999999999: port must be 0-65535'
    '18099:127.0.0.1:80|18099 127.0.0.1 80|resolve "127.0.0.1" for IPv6'
)
for entry in "${connect_failures[@]}"; do
    IFS='|' read -r argument info expected <<<"$entry"
    row=$((row + 1))
    dir=$run/bad/$row
    mkdir -p "$dir"
    (cd "$dir" && exec "$client" "$argument" </dev/null >/dev/null 2>stderr.txt) &
    pid=$!
    log=$dir/tarvexclient.log
    port=${argument%%:*}
    if ! wait_for_line "$log" "INFO: $info"; then
        fail "argument '$argument': no info line '$info'"
    elif ! wait_for_listener "$port"; then
        fail "argument '$argument': the client does not listen"
    else
        exec {connection}<>"/dev/tcp/127.0.0.1/$port"
        if ! wait_for_line "$log" "ERROR: failed to connect to remote ipv6 socket"; then
            fail "argument '$argument': no connect error"
        elif ! grep -qF -- "$expected" "$log"; then
            fail "argument '$argument': the trace does not say '$expected'"
        elif ! kill -0 "$pid" 2>/dev/null; then
            fail "argument '$argument': the client ended on a failed connect"
        else
            passed=$((passed + 1))
        fi
        exec {connection}>&-
    fi
    kill -INT "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    ((status == 1)) || fail "argument '$argument': status $status after Ctrl+C, expected 1"
done
echo "bad client arguments: $passed passed, $failed failed"
((failed == 0)) || exit 1

# ---- the soak
exec "$build/driver/tarvex_soak" --server "$server" --client "$client" --work-dir "$run" "$@"
