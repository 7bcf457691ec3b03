#!/usr/bin/env bash
# The main build in build/ (RelWithDebInfo, warnings as errors, the tests and the
# benchmark tools) and the whole ctest suite on it. Later stages reuse this build: the
# soak, the benchmark smoke and the packaging run its programs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
need_packages g++ cmake make libgtest-dev iproute2 util-linux python3 iptables
# Real services for the black-box tests: what a bridged client may do (Redis's protected
# mode; Postfix's relay for 127.0.0.0/8), a service that reads the PROXY header (nginx),
# and a client and service that listens anew between its tests (iperf3 through a
# bridge), and a UDP service and its client (dnsmasq on 0.0.0.0 alone, asked with dig
# through the UDP bridge; dnsmasq-base ships no service); none starts on the host. Postfix's package asks nothing when installed without
# a terminal and configures an Internet site whose service the policy-rc.d keeps from
# starting; the tests run their own from their own configuration.
need_packages_without_services redis-server nginx iperf3 postfix dnsmasq-base bind9-dnsutils
use_compiler_cache

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WERROR=ON -DTARVEX_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
# The black-box tests run each program with one loop, then with four (TARVEX_TEST_LOOPS,
# tests/support/process.h), the whole suite each time (it takes about a minute). A case
# that fails is run once more: a timing case (a 20 ms let-go, a service that listens
# anew at once) shares this machine with the other tests, and with four loops with the
# loops' threads. A second failure is still a failure, and what every failed run of a
# case said is printed at the end (run_suite), a rerun's pass or not.
TARVEX_TEST_LOOPS=1 run_suite build --output-on-failure -j2 --timeout 300 --repeat until-pass:2
TARVEX_TEST_LOOPS=4 run_suite build --output-on-failure -j2 --timeout 300 --repeat until-pass:2
