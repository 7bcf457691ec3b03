#!/usr/bin/env bash
# The multi-core benchmark (bench/cores.py): tarvexserver and tarvexclient with 1, 2, 4
# and 8 loops beside haproxy (nbthread = CPUs, and 1) and nginx's stream module (worker_processes
# = CPUs), in one private network namespace, against several service processes on one
# port. Installs the peers it needs (without starting their services) as root.
#
#   bench/cores.sh [--build DIR] [cores.py options: --loops 1,2,4,8 --seconds S --reps R
#                  --only NAME,... --rows rate,bulk8,single,cpu]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [[ ${1:-} == --build ]]; then
    build=$(cd "$2" && pwd)
    shift 2
fi
if [[ ${TARVEX_BENCH_INSIDE:-} == 1 ]]; then
    ip link set lo up
    exec python3 "$root/bench/cores.py" --bindir "$build/bin" "$@"
fi
source "$root/tests/ci/lib.sh"
if [[ $(id -u) -eq 0 ]]; then
    need_packages_without_services haproxy nginx libnginx-mod-stream python3 util-linux iproute2
fi
if [[ ! -x $build/bin/tarvex_bench_load || ! -x $build/bin/tarvexserver || ! -x $build/bin/tarvexclient ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target tarvexserver tarvexclient tarvex_bench_load
fi
TARVEX_BENCH_INSIDE=1 exec unshare -n "$0" --build "$build" "$@"
