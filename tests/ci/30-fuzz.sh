#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of tests/fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, any report fatal) in build-fuzz and runs each one for a
# bounded time from its seed corpus in tests/fuzz/corpus/<target>/. A crash, a sanitizer
# report or a failed property fails the stage; the input that did it is kept in
# build-fuzz/artifacts/<target>/.
#   TARVEX_FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! declare -F need_packages >/dev/null; then
    need_packages() {
        local missing=()
        for package in "$@"; do
            dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
        done
        ((${#missing[@]} == 0)) && return 0
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    }
fi
# clang 16: the code uses std::source_location, which clang 14 cannot build with libstdc++ 12.
need_packages clang-16 libclang-rt-16-dev cmake make

seconds=${TARVEX_FUZZ_SECONDS:-60}
targets=(listing forward_argument sock_diag)
build=build-fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

summary=()
for target in "${targets[@]}"; do
    seeds=tests/fuzz/corpus/$target
    found=$build/corpus/$target        # what this machine's runs have found; not committed
    artifacts=$build/artifacts/$target
    log=$build/fuzz-$target.log
    mkdir -p "$found" "$artifacts"
    echo "--- fuzz_$target for ${seconds}s ($(ls "$seeds" | wc -l) seeds)"
    status=0
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$found" "$seeds" >"$log" 2>&1 || status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if ((status != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed' "$log"; then
        tail -n 60 "$log"
        echo "fuzz_$target FAILED (status $status); input kept in $artifacts/" >&2
        exit 1
    fi
    summary+=("fuzz_$target: ${executions:-?} executions in ${seconds}s, corpus $(ls "$found" | wc -l) found + $(ls "$seeds" | wc -l) seeds")
done
printf '%s\n' "${summary[@]}"
echo "fuzzing: ${#targets[@]} passed, 0 failed"
