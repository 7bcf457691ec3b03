#!/usr/bin/env bash
# Builds tarvex and runs tarvexserver in the current directory (its log file,
# tarvexserver.log, goes there). As root on a fresh Debian machine it installs the
# build tools first.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")" && pwd)"
source "$source_dir/tests/ci/lib.sh"
need_packages g++ cmake make
cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$source_dir/build" -j"$(nproc)" --target tarvexserver tarvexclient >/dev/null
exec "$source_dir/build/bin/tarvexserver"
