#!/usr/bin/env bash
# Builds tarvex and runs every test. As root on a fresh Debian machine it installs
# what is missing first. Stages in tests/ci/ run after the main suite, in name order.
set -euo pipefail
cd "$(dirname "$0")"

need_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if ((${#missing[@]})); then
        if [[ $(id -u) -ne 0 ]]; then
            echo "missing packages: ${missing[*]} (run as root to install them)" >&2
            exit 1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
export -f need_packages

need_packages g++ cmake make libgtest-dev iproute2 util-linux python3 iptables

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j2 --timeout 300

for stage in tests/ci/*.sh; do
    [[ -e $stage ]] || continue
    echo "=== stage ${stage##*/}"
    bash "$stage"
done
echo "all tests passed"
