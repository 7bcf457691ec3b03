#!/usr/bin/env bash
# The benchmark in its tiny mode: every figure of the table must be produced (the figures
# themselves are not judged here). Needs a private network namespace, so root.
# It runs the programs and benchmark tools of the main build (build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
need_packages iproute2 util-linux python3 procps iptables
status=0
timeout 300 bench/run.sh --smoke --build build || status=$?
if ((status == 77)); then
    echo "bench smoke skipped: no network namespace can be created here (needs root)"
    exit 0
fi
exit "$status"
