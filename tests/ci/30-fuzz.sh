#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of tests/fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, any report fatal) in build-fuzz and runs them all at once,
# each for a bounded time from its seed corpus in tests/fuzz/corpus/<target>/. A crash,
# a sanitizer report or a failed property fails the stage; the input that did it is kept
# in build-fuzz/artifacts/<target>/.
#   TARVEX_FUZZ_SECONDS  time per target (default 45; the targets share the cores)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
# clang 16: the code uses std::source_location, which clang 14 cannot build with libstdc++ 12.
need_packages clang-16 libclang-rt-16-dev cmake make
use_compiler_cache

seconds=${TARVEX_FUZZ_SECONDS:-45}
targets=(listing forward_argument sock_diag tcp_table)
build=build-fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# fuzz TARGET: one bounded run; its output goes to build-fuzz/fuzz-TARGET.log and its
# exit status to build-fuzz/fuzz-TARGET.status.
fuzz() {
    local target=$1 status=0
    local found=$build/corpus/$target  # what this machine's runs have found; not committed
    mkdir -p "$found" "$build/artifacts/$target"
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target/" "$found" "tests/fuzz/corpus/$target" \
        >"$build/fuzz-$target.log" 2>&1 || status=$?
    echo "$status" >"$build/fuzz-$target.status"
}

echo "--- ${targets[*]/#/fuzz_}, ${seconds}s each, all at once"
runs=()
for target in "${targets[@]}"; do
    fuzz "$target" &
    runs+=($!)
done
wait "${runs[@]}"

summary=()
failed=0
for target in "${targets[@]}"; do
    log=$build/fuzz-$target.log
    status=$(cat "$build/fuzz-$target.status")
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if ((status != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed' "$log"; then
        tail -n 60 "$log"
        echo "fuzz_$target FAILED (status $status); input kept in $build/artifacts/$target/" >&2
        failed=$((failed + 1))
        continue
    fi
    summary+=("fuzz_$target: ${executions:-?} executions in ${seconds}s, corpus $(ls "$build/corpus/$target" | wc -l) found + $(ls "tests/fuzz/corpus/$target" | wc -l) seeds")
done
printf '%s\n' "${summary[@]}"
echo "fuzzing: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
