#!/usr/bin/env bash
# Fault soak: both real programs at once in a private network namespace, hundreds of
# connections through each with every byte checked, under service restarts, resets,
# vanishing peers, idle floods and descriptor exhaustion, plus the table of bad client
# arguments (tests/soak/soak.sh). About two and a half minutes: rounds of load, and the
# server's scans (one a second) between them. TARVEX_SOAK_ARGS passes flags to the
# driver (see tests/soak/soak.sh). Then the descriptor limit table of both programs, 20
# runs a case beside busy loops (a few minutes more; see the end of this file).
# It runs the programs of the main build (build/, from the stage before; their logs stay
# in build/run/) where that exists; else soak.sh builds its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
need_packages g++ cmake make iproute2 util-linux python3
use_compiler_cache
if [[ -z ${TARVEX_SOAK_BUILD:-} && -f build/CMakeCache.txt ]]; then
    export TARVEX_SOAK_BUILD=$PWD/build
fi
# shellcheck disable=SC2086
bash tests/soak/soak.sh --round-seconds 30 ${TARVEX_SOAK_ARGS:-}

# The descriptor limit table of both programs (tests/posix/descriptor_limit_binary_test.cpp),
# every case 20 times, beside busy loops on half the cores, with a loop per processor as
# the programs run by default: a new connection is served within a second of the
# descriptors' return on a loaded host too. The server's cases and
# the client's run at once, each test process in a private network of its own.
limit_build=${TARVEX_SOAK_BUILD:-$PWD/build}
if [[ ! -x $limit_build/bin/tarvex_posix_tests ]]; then
    need_packages libgtest-dev
    limit_build=$PWD/build
    cmake -S . -B "$limit_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=ON >/dev/null
    cmake --build "$limit_build" -j"$(nproc)" --target tarvex_posix_tests
fi
busy=()
for _ in $(seq $(($(nproc) / 2))); do
    timeout 900 bash -c 'while :; do :; done' &
    busy+=($!)
done
stop_busy() { kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
limit_logs=$(mktemp -d /tmp/tarvex-limit.XXXXXX)
pids=()
for program in Server Client; do
    TARVEX_LIMIT_RUNS=20 TARVEX_TEST_LOOPS=$(nproc) "$limit_build/bin/tarvex_posix_tests" --gtest_filter="Cases/DescriptorLimit.*/$program*" \
        >"$limit_logs/$program.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
stop_busy
for program in Server Client; do
    echo "=== descriptor limit table, $program, 20 runs a case beside $((${#busy[@]})) busy loops"
    # The largest time to a new connection served, and the most error records of a first second.
    awk '/^(server|client) [A-Za-z0-9]+ run [0-9]+: / && $3 == "run" {
            split($0, a, " after "); split(a[2], b, " "); name = $2
            if (b[1] + 0 > most[name]) most[name] = b[1] + 0
            split($0, c, ": "); split(c[2], d, " "); if (d[1] + 0 > errors[name]) errors[name] = d[1] + 0
            runs[name]++
         }
         END { for (n in runs) printf "  %-40s %2d runs, recovery at most %.3f s, at most %d error records in a first second\n", n, runs[n], most[n], errors[n] }' \
        "$limit_logs/$program.log"
    grep -E '^\[  (FAILED|PASSED)  \]' "$limit_logs/$program.log" || true
    if [[ $status -ne 0 ]]; then grep -B2 -A12 'Failure' "$limit_logs/$program.log" | head -80; fi
done
rm -rf "$limit_logs"
exit $status
