#!/usr/bin/env bash
# Builds tarvex and runs every test: the stages in tests/ci/, in name order (the format
# check first, then the main build and its ctest suite, then the sanitizers, fuzzing,
# the soak, the Windows executables and installer, the benchmark smoke and the
# packaging). As root on a fresh Debian machine each stage installs what it misses
# first. Stops at the first stage that fails; prints each stage's time at the end
# either way.
#   ./run-tests.sh [STAGE...]   only the stages whose names start so, e.g. 10 40-soak
set -euo pipefail
cd "$(dirname "$0")"
source tests/ci/lib.sh

# What the stages of this run share (that the package lists are fresh).
TARVEX_CI_STATE=$(mktemp -d /tmp/tarvex-ci.XXXXXX)
export TARVEX_CI_STATE

stages=()
for stage in tests/ci/[0-9]*.sh; do
    name=${stage##*/}
    if (($#)); then
        wanted=0
        for prefix in "$@"; do [[ $name == "$prefix"* ]] && wanted=1; done
        ((wanted)) || continue
    fi
    stages+=("$stage")
done
if ((${#stages[@]} == 0)); then
    echo "no stage in tests/ci/ matches: $*" >&2
    exit 2
fi

timings=()
started_run=$SECONDS
print_timings() {
    local status=$?
    rm -rf "$TARVEX_CI_STATE"
    echo
    echo "=== stage times"
    printf '%-22s %8s  %s\n' stage seconds result
    local line
    for line in "${timings[@]}"; do printf '%-22s %8s  %s\n' $line; done
    printf '%-22s %8s\n' total $((SECONDS - started_run))
    local failed=0
    ((status == 0)) || failed=1
    echo "stages: $((${#timings[@]} - failed)) passed, $failed failed"
    return "$status"
}
trap print_timings EXIT

for stage in "${stages[@]}"; do
    name=${stage##*/}
    name=${name%.sh}
    echo "=== stage $name"
    started=$SECONDS
    status=0
    bash "$stage" || status=$?
    if ((status != 0)); then
        timings+=("$name $((SECONDS - started)) FAILED")
        echo "=== stage $name FAILED (status $status)" >&2
        exit "$status"
    fi
    timings+=("$name $((SECONDS - started)) passed")
done
