#!/usr/bin/env bash
# Builds tarvex and runs tarvexserver in the current directory (its log file,
# tarvexserver.log, goes there). As root on a fresh Debian machine it installs the
# build tools first.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")" && pwd)"
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
    if [[ $(id -u) -ne 0 ]]; then echo "cmake and g++ are needed (run as root to install them)" >&2; exit 1; fi
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++ cmake make
fi
cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$source_dir/build" -j"$(nproc)" --target tarvexserver tarvexclient >/dev/null
exec "$source_dir/build/bin/tarvexserver"
