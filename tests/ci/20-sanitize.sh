#!/usr/bin/env bash
# Sanitizers: the whole ctest suite (unit tests, and the real binaries end to end) built
# with AddressSanitizer, its LeakSanitizer and UndefinedBehaviorSanitizer in build-asan.
# Any report fails the stage: every sanitizer report stops its process and is written
# to build-asan/sanitizer-reports/, which must stay empty, whatever the tests made of the
# process's end. Leaks are checked when a program returns from main (the server on
# Ctrl+C) and, in this build, also when the failure hook ends it through _Exit (see
# tests/sanitize/exit_leak_check.cpp), which is how the client always ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
need_packages g++ cmake make libgtest-dev iproute2 util-linux python3 iptables
use_compiler_cache

build=build-asan
# Warnings are errors in the main build; with the sanitizers GCC warns falsely
# (maybe-uninitialized inside the standard library), so not here.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_BUILD_TESTS=ON \
    -DTARVEX_WERROR=OFF >/dev/null
# What ctest runs (the test programs and the two programs they start); not the benchmark.
# One job per processor: the compile is most of the stage's time.
cmake --build "$build" -j"$(nproc)" --target tarvex_unit_tests tarvex_server_follows_listeners_tests tarvex_server_with_options_tests \
    tarvex_posix_tests tarvex_in_memory_tests

reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
# A case that fails is run once more: under the sanitizers the timing cases of the real
# programs (a 20 ms let-go, a flood cleared within 15 s, a scan landing between two new
# services) run several times slower, and a second failure is still a failure. Every
# sanitizer report fails the stage whatever the retry made of its test.
# The descriptor-limit cases run once each here: the sanitizers look for memory faults
# in their paths, and their repeats (and twenty more in the soak) run on the main build.
# The programs with one loop (TARVEX_TEST_LOOPS, tests/support/process.h): with four,
# the timing cases (a 20 ms let-go, recovery within a second at the descriptor limit)
# miss their marks under the sanitizers on a loaded machine; the main stage runs them
# with one loop and with four.
TARVEX_LIMIT_RUNS=1 TARVEX_TEST_LOOPS=1 run_suite "$build" --output-on-failure -j2 --timeout 600 --repeat until-pass:2 || status=$?

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
    for report in "${found[@]}"; do
        echo "=== ${report##*/}"
        head -n 80 "$report"
    done
    echo "sanitizers: ${#found[@]} report(s), see $reports" >&2
    exit 1
fi
if ((status != 0)); then
    echo "sanitizers: ctest failed under the sanitizers (status $status)" >&2
    exit "$status"
fi
echo "sanitizers: no report"
