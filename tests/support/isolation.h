#pragma once

// A private network for the test process: on Linux a new network namespace holding only
// its loopback interface, brought up, so that the programs under test see no listener
// but the test's own and nothing the test opens is reachable from outside. Processes
// the test starts afterwards share it. Call from the main thread while no other thread
// of the test runs (a user namespace, tried when the process lacks the privilege,
// needs a single-threaded process).

#include <optional>
#include <string>
#include <vector>

namespace tarvex::test {

struct IsolationOptions {
    // When set, name resolution inside sees only these /etc/hosts lines (Linux: a private
    // mount namespace with /etc/hosts and the hosts line of /etc/nsswitch.conf replaced).
    std::optional<std::string> hosts;
    // When set, name resolution inside asks the name servers of this resolv.conf text
    // (Linux: /etc/resolv.conf replaced too; hosts are looked up in the name service
    // only, or after the lines of `hosts` when that is set as well).
    std::optional<std::string> resolv_conf = std::nullopt;
};

// Enters the private network (once per process; later calls only add what is new).
// Returns an empty string on success, else why it could not be had.
std::string enter_private_network(const IsolationOptions& options = {});

// Adds an IPv6 address (e.g. "fd00::1", or a link-local "fe80::2", reached as
// "fe80::2%lo") to the loopback interface of the private network and returns once it routes: a socket can be bound to
// it and connect to it. (An address that an earlier call added is taken as it is.) Returns an empty string on success,
// else the reason; a route that has not come within 5 s is a failure.
std::string add_loopback_address(const std::string& ipv6_address);

// For the tests of the real server, which acts on every listener of its network: a private
// network whose loopback interface carries these IPv6 addresses too (the "other hosts" of
// the test). On Linux the test process enters one of its own and adds them; elsewhere the
// test's runner must have started the whole run in one (tests/ci/50-windows.sh runs Wine
// in a Linux namespace) and say so in TARVEX_TEST_PRIVATE_NETWORK, the addresses it put on
// loopback, blank-separated. Returns an empty string when the server may run here, else
// why not.
std::string private_network_with_addresses(const std::vector<std::string>& ipv6_addresses);

}  // namespace tarvex::test
