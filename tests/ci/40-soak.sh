#!/usr/bin/env bash
# Fault soak: both real programs at once in a private network namespace, hundreds of
# connections through each with every byte checked, under service restarts, resets,
# vanishing peers, idle floods and descriptor exhaustion, plus the table of bad client
# arguments (tests/soak/soak.sh). About two and a half minutes: rounds of load, and the
# server's scans (one a second) between them. TARVEX_SOAK_ARGS passes flags to the
# driver (see tests/soak/soak.sh).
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
