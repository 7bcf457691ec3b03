#!/usr/bin/env bash
# The Windows executables: cross-built in build-windows with Debian's mingw-w64 (posix
# thread model), linked statically (no DLL beyond the system's), and tested under Wine 8
# through CTest (CMAKE_CROSSCOMPILING_EMULATOR). The executables land in
# build-windows/bin/.
#
# Wine runs in a fresh prefix under /tmp, with its wineserver started once (else every
# test waits seconds for Wine's helpers) and stopped at the end. Sockets belong to the
# network namespace of the wineserver: as root, the whole stage runs in a private network
# and mount namespace whose /etc/hosts maps "localhost" to ::1 as well (Wine resolves names
# with the host's resolver; Windows itself always resolves "localhost" to ::1), and whose
# loopback carries fd00::1 and fd00::2 too. Elsewhere it runs on the host's loopback:
# tests that need a name for ::1 skip when none has one, and those of the real server skip.
set -euo pipefail
cd "$(dirname "$0")/../.."

source tests/ci/lib.sh
# Not g++-mingw-w64-x86-64: its win32 flavour would take the compiler names and has no
# std::thread.
need_packages g++-mingw-w64-x86-64-posix wine wine64 googletest cmake make iproute2 util-linux
use_compiler_cache

build=build-windows

# The part that runs inside the namespace (or on the host when there is none).
if [[ ${1:-} == --inside ]]; then
    if [[ -n ${TARVEX_HOSTS_FILE:-} ]]; then
        ip link set lo up
        mount --bind "$TARVEX_HOSTS_FILE" /etc/hosts
        # The addresses of "other hosts" for the tests of the real server, which run only
        # where they are told that they are in a private network carrying them.
        ip -6 addr add fd00::1/128 dev lo nodad
        ip -6 addr add fd00::2/128 dev lo nodad
        export TARVEX_TEST_PRIVATE_NETWORK="fd00::1 fd00::2"
    fi
    export WINEPREFIX
    WINEPREFIX=$(mktemp -d /tmp/tarvex-wine.XXXXXX)
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
    # The persistent wineserver first: wineboot would otherwise start a passing one.
    wineserver -p
    wineboot -i >/dev/null 2>&1 || true
    [[ -d $WINEPREFIX/drive_c/windows/system32 ]] || { echo "wineboot did not set up $WINEPREFIX" >&2; exit 1; }
    # A desktop that lasts: a test that opens a console (to send Ctrl+C) would otherwise
    # start one, which takes the test's output pipe with it and keeps CTest waiting for
    # its end for many seconds after the test has ended.
    wine explorer /desktop=Default,640x480 </dev/null >/dev/null 2>&1 &

    # The build runs the test executable under Wine too, to list its tests.
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -j2
    for exe in "$build"/bin/tarvexserver.exe "$build"/bin/tarvexclient.exe; do
        dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
        echo "${exe##*/} imports:" $dlls
        if grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|shell32|iphlpapi)\.dll$' <<<"$dlls"; then
            echo "${exe##*/} needs a DLL beyond the system's" >&2
            exit 1
        fi
    done
    # A case that fails is run once more: now and then Wine ends a test process within
    # milliseconds of its start, before the test program has written a line (seen in
    # about one run of 8 of the service cases, each of which otherwise passes). A second
    # failure is still a failure.
    TARVEX_TEST_LOOPS=1 run_suite "$build" --output-on-failure -j2 --timeout 300 --repeat until-pass:2
    # The real programs once more with four loops each (tests/support/process.h).
    TARVEX_TEST_LOOPS=4 run_suite "$build" --output-on-failure -j2 --timeout 300 --repeat until-pass:2 \
        -R 'WindowsClientBinary|ServerFollowsListeners|ServerWithOptions'
    exit 0
fi

if [[ $(id -u) -eq 0 ]] && unshare --net --mount true 2>/dev/null; then
    hosts=$(mktemp /tmp/tarvex-hosts.XXXXXX)
    trap 'rm -f "$hosts"' EXIT
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >"$hosts"
    TARVEX_HOSTS_FILE=$hosts unshare --net --mount bash "$0" --inside
else
    echo "no private network namespace here; Wine uses the host's loopback"
    bash "$0" --inside
fi
