# Sourced by run-tests.sh, run-server.sh and every stage in tests/ci/ (so that a stage
# also runs on its own): the one way to get the packages a script needs, and the
# compiler cache that the builds of a run share.

# need_packages PACKAGE...: installs with apt-get those that are not installed. As root
# on a fresh Debian machine that is all; elsewhere a missing package ends the script with
# a message naming it. The package lists are updated once per run of run-tests.sh (the
# first install of a stage run on its own updates them too).
need_packages() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages: ${missing[*]} (run as root to have them installed)" >&2
        exit 1
    fi
    echo "installing ${missing[*]}"
    local updated=${TARVEX_CI_STATE:-}/apt-updated
    if [[ -z ${TARVEX_CI_STATE:-} || ! -e $updated ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq
        [[ -z ${TARVEX_CI_STATE:-} ]] || touch "$updated"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# need_packages_without_services PACKAGE...: need_packages for packages that ship a daemon
# the tests run themselves (redis-server): a policy-rc.d that refuses every start (exit
# 101) is in place while they install, so that no service of theirs starts on the host.
need_packages_without_services() {
    local policy=/usr/sbin/policy-rc.d placed=0
    if [[ $(id -u) -eq 0 && ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        placed=1
    fi
    local status=0
    (need_packages "$@") || status=$?
    ((placed)) && rm -f "$policy"
    return "$status"
}

# use_compiler_cache: builds configured after this call compile through ccache
# (installed where it can be). The builds of one run share little (each stage has its
# own flags), but a stage that builds what another built, and every later run on the
# same machine, take the objects from the cache. Paths below the project root are
# hashed relative to it and the build directory not at all, so a fresh clone in another
# folder finds them too (its debug information may then name the other clone's build
# directory, which no test reads; the package's programs are stripped).
use_compiler_cache() {
    if ! command -v ccache >/dev/null; then
        [[ $(id -u) -eq 0 ]] || return 0
        need_packages ccache
    fi
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
}

# project_version: the version of the project() call in CMakeLists.txt, the one place
# it is written (the programs, the manual pages and the packages take it from there).
project_version() {
    sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt"
}

# run_suite BUILD CTEST-ARGUMENT...: the ctest suite of build directory BUILD, ending
# with ctest's status. Whatever the outcome, what each case said where it failed
# follows, also for a case that passed on its rerun: the end of a stage's output, which
# is what a run keeps, then names every failure and its cause.
run_suite() {
    local build=$1
    shift
    local status=0
    ctest --test-dir "$build" "$@" || status=$?
    report_failed_cases "$build/Testing/Temporary/LastTest.log"
    return "$status"
}

# report_failed_cases LOG: from ctest's log of its last run, the first lines of each
# failure that a test program wrote, under the case's name, and each case that failed
# without one (a crash, a timeout).
report_failed_cases() {
    [[ -f $1 ]] || return 0
    local found
    found=$(awk '
        /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9); said = 0 }
        /^<end of output>$/ { left = 0 }
        /: Failure$/ && shown < 40 { print "--- " name; shown++; said = 1; left = 6 }
        left > 0 { print; left--; next }
        /^Test Failed\.$/ && !said { print "--- " name ": failed without a failure of its own (a crash, a timeout)" }
    ' "$1" | head -n 300) || true
    [[ -z $found ]] || printf '=== cases that failed in this run (a rerun may have passed)\n%s\n' "$found"
}
