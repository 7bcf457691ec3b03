// The real tarvexserver, black-box, in a private network namespace whose loopback
// interface also carries fd00::1: the services are the test's own, so what the server
// bridges is exactly what the test opened.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/os/system.h"
#include "common/version.h"
#include "server/port_scan.h"
#include "tests/posix/blackbox.h"
#include "tests/posix/peer_link.h"
#include "tests/support/kernel_posix.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::Record;

using test::mib;
using test::p;

// The descriptor numbers a process has open.
std::vector<int> open_descriptors(long pid) {
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(open.begin(), open.end());
    return open;
}

int lowest_free_descriptor(long pid) {
    int lowest = 0;
    for (int fd : open_descriptors(pid)) {
        if (fd == lowest) ++lowest;
    }
    return lowest;
}

// Connects again and again, a tenth of a millisecond apart, until a connect succeeds or
// `timeout` passes; the last failure, or nullopt once connected.
std::optional<int> connect_failure_until_connected(const std::string& host, int port,
                                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<int> failure;
    while ((failure = test::connect_failure(Family::ipv6, host, port)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
    }
    return failure;
}

class ServerBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        std::string added = test::add_loopback_address("fd00::1");
        ASSERT_TRUE(added.empty()) << added;
    }

    void start_server(std::optional<int> descriptor_limit = std::nullopt) {
        server_ = test::start_server(test::ProcessOptions{dir_.path(), descriptor_limit});
    }

    // Waits until the bridge for `port` accepts; the probe connection is closed again.
    void wait_bridged(int port) {
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + p(port), 10s))
            << test::summarize(records());
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", port, 5s));
    }

    // Waits until the listing shows a bridge on each of `ports`: no probe connection,
    // whose pair the server would go on serving (and counting descriptors for).
    void wait_bridges_listed(const std::vector<int>& ports) {
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::vector<int> ipv6 = get_listening_ports().ipv6;
                return std::all_of(ports.begin(), ports.end(),
                                   [&](int port) { return std::binary_search(ipv6.begin(), ipv6.end(), port); });
            },
            10s))
            << test::summarize(records());
    }

    void expect_interrupt_ends_with_success() {
        ASSERT_TRUE(server_->running()) << test::summarize(records());
        server_->interrupt();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
    }

    std::vector<Record> records() { return test::read_records(log_); }
    int count(std::string_view level, std::string_view message) {
        return test::count_records(records(), level, message);
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    std::unique_ptr<test::Process> server_;
};

TEST_F(ServerBinary, BridgesIpv4OnlyPortsByScope) {
    test::Service on_loopback(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service on_all(Family::ipv4, "0.0.0.0", 0, test::echo());
    // A port that has an IPv6 listener too needs no bridge.
    test::Service dual_v4(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service dual_v6(Family::ipv6, "::1", dual_v4.port(), test::echo());
    int local = on_loopback.port();
    int open = on_all.port();
    start_server();
    wait_bridged(local);
    wait_bridged(open);

    // The loopback-only service is reachable through ::1 and through no other address.
    EXPECT_EQ(test::connect_failure(Family::ipv6, "fd00::1", local), ECONNREFUSED);
    for (auto [host, port] : {std::pair{"::1", local}, std::pair{"::1", open}, std::pair{"fd00::1", open}}) {
        net::Socket client = net::connect_ipv6_host(host, port);
        EXPECT_TRUE(test::round_trip(client, std::string("through ") + host)) << host << " port " << port;
        EXPECT_TRUE(test::wait_for_record(log_, "INFO",
                                          "accept from ('" + std::string(host) + "', " + p(net::local_port(client)) +
                                              ", 0, 0) for socket on port " + p(port),
                                          5s))
            << test::summarize(records());
    }
    EXPECT_EQ(dual_v6.accepted(), 0);
    expect_interrupt_ends_with_success();

    std::vector<Record> logged = records();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, std::string(40, '*'));
    EXPECT_EQ(logged[1].message, std::string("starting tarvexserver v") + version);
    EXPECT_EQ(count("INFO", "found new ipv4-only port " + p(dual_v4.port())), 0);
    for (const Record& record : logged) {
        EXPECT_TRUE(record.level == "INFO") << record.level << ": " << record.message;
    }
    // The console has the same records.
    EXPECT_EQ(test::messages_of(test::read_records(server_->stderr_path())), test::messages_of(logged));
}

TEST_F(ServerBinary, ServiceGoingAwayEndsItsPairOnly) {
    // This service resets each connection once the first bytes have come.
    test::Service failing(Family::ipv4, "127.0.0.1", 0, [](net::Socket& connection) {
        char byte;
        net::receive_some(connection, &byte, 1);
        test::reset_connection(connection);
    });
    test::Service steady(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    wait_bridged(failing.port());
    wait_bridged(steady.port());

    net::Socket other = net::connect_ipv6_host("::1", steady.port());
    ASSERT_TRUE(test::round_trip(other, "before"));
    net::Socket client = net::connect_ipv6_host("::1", failing.port());
    net::send_all(client, "x", 1);
    test::Received rest = test::receive_to_end(client, 5s);
    EXPECT_TRUE(rest.ended()) << "the pair outlived its service's connection";

    // Nothing that 127.0.0.1 reaches is left on the port, which stays IPv4-only through a
    // listener on another loopback address: the bridge stays (on loopback) and ends each
    // connection, with the system's error number for the refused connect.
    failing.close();
    test::Service elsewhere(Family::ipv4, "127.0.0.2", failing.port(), test::echo());
    // The end of the first service's listener brings a scan at once, which closes the
    // bridge when it comes before the other service, maybe under a connection just made
    // (reset unserved); the next scan reopens it. Each connection ends either way.
    const std::string refused = "failed to connect to local ipv4 socket. errno is " + p(ECONNREFUSED);
    EXPECT_TRUE(test::wait_until(
        [&] {
            net::Socket late = test::connect_with_retry(Family::ipv6, "::1", failing.port(), 5s);
            // Should it ever stay open again (seen once beside heavy load), the records
            // tell whether the server accepted it (its port is the one in the accept
            // record) and what became of its connect.
            EXPECT_TRUE(test::receive_to_end(late, 5s).ended())
                << "the connection from port " << net::local_port(late) << " did not end\n"
                << test::summarize(records());
            return count("ERROR", refused) > 0;
        },
        5s))
        << test::summarize(records());

    EXPECT_TRUE(test::round_trip(other, "after"));
    EXPECT_EQ(count("ERROR", "socket shutdown failed"), 0) << test::summarize(records());
    EXPECT_EQ(count("CRITICAL", "unhandled exception"), 0);
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, UrgentByteJustBeforeTheEndIsRelayedWithEveryByte) {
    auto heard = std::make_shared<test::HeardStreams>();
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::urgent_service(heard));
    start_server();
    wait_bridged(service.port());
    // The end overtaking the bytes after the mark was a race: several rounds show it.
    test::expect_urgent_byte_before_end_relayed([&] { return net::connect_ipv6_host("::1", service.port()); }, *heard,
                                                8);
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, ClientThatNeverReadsHoldsOnlyItsOwnPair) {
    const std::uint64_t flood = 64 * mib;
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    test::Service flooding(Family::ipv4, "127.0.0.1", 0, test::send_without_reading(21, flood, sent));
    test::Service echoing(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    wait_bridged(flooding.port());
    wait_bridged(echoing.port());

    net::Socket stalled = net::connect_ipv6_host("::1", flooding.port());
    ASSERT_TRUE(test::wait_until([&] { return *sent >= mib; }, 10s));

    const std::uint64_t size = 16 * mib;
    net::Socket busy = net::connect_ipv6_host("::1", echoing.port());
    test::Received echoed = test::exchange(busy, 22, size, 30s);
    EXPECT_EQ(echoed.digest, test::pattern_digest(22, size)) << echoed.digest.size() << " bytes came back";
    EXPECT_LT(*sent, flood) << "the stalled connection was not stalled";

    // Nothing that waited for the stalled reader was lost.
    test::Received held = test::receive(stalled, flood, 60s);
    EXPECT_EQ(held.digest, test::pattern_digest(21, flood)) << held.digest.size() << " bytes came";
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, StandardErrorThatNobodyReadsLosesOnlyTheConsoleRecords) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    server_ = test::start_server(test::ProcessOptions{dir_.path(), std::nullopt, true});
    wait_bridged(service.port());
    net::Socket client = net::connect_ipv6_host("::1", service.port());
    EXPECT_TRUE(test::round_trip(client, "still relaying"));
    EXPECT_TRUE(test::wait_for_record(
        log_, "INFO",
        "accept from ('::1', " + p(net::local_port(client)) + ", 0, 0) for socket on port " + p(service.port()), 5s))
        << test::summarize(records());
    expect_interrupt_ends_with_success();
    std::vector<Record> logged = records();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[1].message, std::string("starting tarvexserver v") + version);
}

TEST_F(ServerBinary, PairOfAVanishedPeerEndsWithinTheKeepaliveTime) {
    test::PeerLink link;
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    // Keepalive figures of seconds: silent for 1 s, then 2 probes 1 s apart.
    server_ = std::make_unique<test::Process>(TARVEX_SERVER_SHORT_KEEPALIVE_BINARY, std::vector<std::string>{},
                                              test::ProcessOptions{dir_.path(), std::nullopt});
    wait_bridged(service.port());
    net::Socket vanishing;
    link.inside(
        [&] { vanishing = test::connect_with_retry(Family::ipv6, test::PeerLink::near_address, service.port(), 5s); });
    ASSERT_TRUE(test::round_trip(vanishing, "soon gone"));
    net::Socket idle = net::connect_ipv6_host("::1", service.port());
    ASSERT_TRUE(test::round_trip(idle, "idle but alive"));
    // Every connection of the service has ended but these two pairs'.
    ASSERT_TRUE(test::wait_until([&] { return service.finished() == service.accepted() - 2; }, 5s));

    link.cut();
    // The service's side of the vanished peer's pair is ended by the server.
    EXPECT_TRUE(test::wait_until([&] { return service.finished() == service.accepted() - 1; }, 15s))
        << "the pair of a vanished peer was kept";
    EXPECT_EQ(sys::run_command_output("ss -Htn dst '[" + std::string(test::PeerLink::peer_address) + "]'"), "");
    // The live peer stayed silent for longer than the probes took, and answered them.
    EXPECT_TRUE(test::round_trip(idle, "still here"));
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, InterruptAndTerminateEndWithSuccess) {
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "SIGTERM" : "SIGINT");
        test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
        start_server();
        wait_bridged(service.port());
        net::Socket client = net::connect_ipv6_host("::1", service.port());
        ASSERT_TRUE(test::round_trip(client, "open pair"));
        terminate ? server_->terminate() : server_->interrupt();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
        EXPECT_EQ(count("CRITICAL", "unhandled exception"), 0) << test::summarize(records());
        EXPECT_TRUE(test::receive_to_end(client, 5s).ended());
    }
}

TEST_F(ServerBinary, LoopbackServiceBesideOneOnAnotherAddressStaysOnLoopback) {
    // Port P has a service on 127.0.0.1 and another listener on an interface address: a
    // connection to 127.0.0.1:P reaches the loopback one, so the bridge must not take
    // connections from other hosts.
    test::Service on_loopback(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = on_loopback.port();
    test::OwnListener elsewhere = test::own_listener(AF_INET, "192.0.2.1", port);
    ASSERT_EQ(elsewhere.failure, 0) << std::strerror(elsewhere.failure);
    start_server();
    wait_bridged(port);

    EXPECT_EQ(test::connect_failure_once_routed("fd00::1", port), ECONNREFUSED);
    net::Socket local = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(local, "on loopback"));
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, ServiceMovingToLoopbackIsUnreachableFromOutsideWithinTwoSeconds) {
    auto service = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo());
    int port = service->port();
    start_server();
    wait_bridged(port);
    ASSERT_EQ(test::connect_failure_once_routed("fd00::1", port), std::nullopt) << "the service on all addresses";

    service.reset();
    service = std::make_unique<test::Service>(Family::ipv4, "127.0.0.1", port, test::echo());
    EXPECT_TRUE(
        test::wait_until([&] { return test::connect_failure(Family::ipv6, "fd00::1", port) == ECONNREFUSED; }, 2500ms))
        << test::summarize(records());
    net::Socket local = test::connect_with_retry(Family::ipv6, "::1", port, 5s);
    EXPECT_TRUE(test::round_trip(local, "moved"));
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, OutOfDescriptorsABridgeStillFollowsItsServiceToLoopback) {
    // The kernel reports no end here: the listener on 0.0.0.0 stays, and one on 127.0.0.1
    // beside it (SO_REUSEPORT) takes the port's local connections. Only a listing tells,
    // and it has to be had with every descriptor of the server taken by held connections.
    test::OwnListener on_all = test::own_listener(AF_INET, "0.0.0.0", 0, false, true);
    ASSERT_EQ(on_all.failure, 0) << std::strerror(on_all.failure);
    int port = net::local_port(on_all.socket);
    test::Service holder(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    ASSERT_NO_FATAL_FAILURE(wait_bridges_listed({port, holder.port()}));
    ASSERT_NE(sys::run_command_output("ss -Hltn 'sport = :" + p(port) + "'").find("[::]:" + p(port)), std::string::npos)
        << "the bridge of the service on all addresses";

    // With no connection yet, an even count of free descriptors: the held pairs take them
    // all, and the accept of the next connection finds none.
    pid_t pid = static_cast<pid_t>(server_->id());
    std::vector<int> open = open_descriptors(pid);
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    int free_count = 8;
    limit.rlim_cur = static_cast<rlim_t>(std::max(open.back() + 1, static_cast<int>(open.size()) + free_count));
    if ((limit.rlim_cur - open.size()) % 2 != 0) ++limit.rlim_cur;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    test::Exhaustion exhausted = test::exhaust_descriptors(Family::ipv6, "::1", holder.port(), 64);
    ASSERT_EQ(exhausted.refusal, test::Refusal::left_waiting) << test::summarize(records());

    test::OwnListener on_loopback = test::own_listener(AF_INET, "127.0.0.1", port, false, true);
    ASSERT_EQ(on_loopback.failure, 0) << std::strerror(on_loopback.failure);
    EXPECT_TRUE(test::wait_until([&] { return test::is_refused(test::connect_failure(Family::ipv6, "fd00::1", port)); },
                                 2500ms))
        << test::summarize(records());
    EXPECT_TRUE(server_->running()) << test::summarize(records());
}

TEST_F(ServerBinary, StoppedServicesPortIsFreeForAReplacementWithinTwoSeconds) {
    struct Case {
        const char* service_address;  // the bridge is on [::1] or [::] accordingly
        bool dual_stack;              // the replacement on [::] takes IPv4 too
    };
    const Case cases[] = {{"127.0.0.1", false}, {"0.0.0.0", true}, {"0.0.0.0", false}};
    start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service_address) + (c.dual_stack ? ", dual-stack replacement" : ""));
        auto service = std::make_unique<test::Service>(Family::ipv4, c.service_address, 0, test::echo());
        int port = service->port();
        wait_bridged(port);
        ASSERT_NE(test::own_listener(AF_INET6, "::", port, c.dual_stack).failure, 0)
            << "the bridge does not hold the port";

        service.reset();
        test::OwnListener replacement;
        EXPECT_TRUE(test::wait_until(
            [&] {
                replacement = test::own_listener(AF_INET6, "::", port, c.dual_stack);
                return replacement.failure == 0;
            },
            2500ms))
            << std::strerror(replacement.failure) << "\n"
            << test::summarize(records());
        EXPECT_EQ(count("INFO", "detected stale ipv6-only port " + p(port)), 1);
    }
    expect_interrupt_ends_with_success();
}

// The kernel's word that a listener ended closes its bridge at once: 20 ms later the
// port is the service's again, in every try. The tries run on services bridged together,
// one after another.
constexpr int tries_20_ms_after = 30;

TEST_F(ServerBinary, DualStackReplacementGetsItsPort20MsAfterTheServiceStopped) {
    std::vector<test::OwnListener> services;
    for (int i = 0; i < tries_20_ms_after; ++i) {
        services.push_back(test::own_listener(AF_INET, "0.0.0.0", 0));
        ASSERT_EQ(services.back().failure, 0) << std::strerror(services.back().failure);
    }
    start_server();
    std::vector<int> ports;
    for (const test::OwnListener& service : services) ports.push_back(net::local_port(service.socket));
    // Seen in the listing rather than through probe connections, whose pairs the server
    // would still be serving, and ending at each stop, while the first tries run.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<int> ipv6 = get_listening_ports().ipv6;
            return std::all_of(ports.begin(), ports.end(),
                               [&](int port) { return std::binary_search(ipv6.begin(), ipv6.end(), port); });
        },
        10s))
        << test::summarize(records());
    int got_the_port = 0;
    for (int i = 0; i < tries_20_ms_after; ++i) {
        services[i].socket.close();
        std::this_thread::sleep_for(20ms);  // the case itself: a restart 20 ms after the stop
        test::OwnListener replacement = test::own_listener(AF_INET6, "::", ports[i], true);
        if (replacement.failure == 0) {
            ++got_the_port;
        } else {
            ADD_FAILURE() << "try " << i << ": " << std::strerror(replacement.failure);
        }
    }
    EXPECT_EQ(got_the_port, tries_20_ms_after) << test::summarize(records());
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, ServiceMovedToLoopbackIsRefusedFromOutside20MsAfterTheMove) {
    std::vector<std::unique_ptr<test::Service>> services;
    for (int i = 0; i < tries_20_ms_after; ++i) {
        services.push_back(std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo()));
    }
    start_server();
    std::vector<int> ports;
    for (const auto& service : services) {
        ports.push_back(service->port());
        wait_bridged(ports.back());
    }
    ASSERT_EQ(test::connect_failure_once_routed("fd00::1", ports[0]), std::nullopt) << "the service on all addresses";
    int refused = 0;
    for (int i = 0; i < tries_20_ms_after; ++i) {
        services[i].reset();
        services[i] = std::make_unique<test::Service>(Family::ipv4, "127.0.0.1", ports[i], test::echo());
        std::this_thread::sleep_for(20ms);  // the case itself: a peer 20 ms after the move
        std::optional<int> failure = test::connect_failure(Family::ipv6, "fd00::1", ports[i]);
        if (test::is_refused(failure)) {
            ++refused;
        } else {
            ADD_FAILURE() << "try " << i << ": " << (failure ? std::strerror(*failure) : "connected");
        }
    }
    EXPECT_EQ(refused, tries_20_ms_after) << test::summarize(records());
    // The bridge opens again where the service now is.
    net::Socket local = test::connect_with_retry(Family::ipv6, "::1", ports.back(), 5s);
    EXPECT_TRUE(test::round_trip(local, "moved"));
    expect_interrupt_ends_with_success();
}

// With the 20480 bytes of net.core.optmem_max that Debian 12's kernel has, in which the
// kernel once found no room for the filter of 405 bridged ports and the server gave its
// notices up: a thousand bridges let go of their port within milliseconds of their
// service's end, one service after another, each at the kernel's word and none at a scan.
TEST_F(ServerBinary, ThousandBridgesLetGoAtTheKernelsWordWhereItHasLittleFilterRoom) {
    test::KernelSetting budget("/proc/sys/net/core/optmem_max", "20480");
    if (!budget.failure().empty()) GTEST_SKIP() << "net.core.optmem_max of the namespace: " << budget.failure();
    constexpr int services_count = 1000;
    // The test's services and the server's bridges, a thousand each.
    if (!test::allow_descriptors(4096)) GTEST_SKIP() << "the hard limit on descriptors is below 4096";
    std::vector<test::OwnListener> services;
    std::vector<int> ports;
    for (int i = 0; i < services_count; ++i) {
        services.push_back(test::own_listener(AF_INET, "0.0.0.0", 0));
        ASSERT_EQ(services.back().failure, 0) << std::strerror(services.back().failure);
        ports.push_back(net::local_port(services.back().socket));
    }
    start_server();
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<int> ipv6 = get_listening_ports().ipv6;
            return std::all_of(ports.begin(), ports.end(),
                               [&](int port) { return std::binary_search(ipv6.begin(), ipv6.end(), port); });
        },
        20s))
        << test::summarize(records());
    std::vector<double> milliseconds;
    for (int i = 0; i < services_count; ++i) {
        services[i].socket.close();
        auto stopped = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped);
        };
        bool free = false;
        while (!free && elapsed() < 1000ms) {
            free = test::own_listener(AF_INET6, "::", ports[i], true).failure == 0;
            if (!free) std::this_thread::sleep_for(100us);
        }
        milliseconds.push_back(elapsed().count());
        ASSERT_TRUE(free) << "service " << i << ": the bridge kept the port a second\n" << test::summarize(records());
    }
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("bridge let go after its service's end: median %.2f ms, 99th %.2f ms, largest %.2f ms\n",
                sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100], sorted.back());
    // With the notices given up, each would wait for the next scan, half a second on
    // average. Measured beside other builds (load 9 on 8 cores): median 1.5-1.9 ms, 99th
    // 8-15 ms, the largest 12-210 ms, the same at 131072 bytes; under the sanitizers
    // beside heavy load: median 11.5 ms, 99th 57 ms. The bounds leave room for that.
    EXPECT_LE(sorted[sorted.size() / 2], 20.0);
    EXPECT_LE(sorted[sorted.size() * 99 / 100], 150.0);
    EXPECT_EQ(count("ERROR", "listener notifications failed - bridges follow their services by scans alone"), 0);
    // Nor did the kernel refuse a filter on the way (that too is an error record).
    for (const Record& record : records()) EXPECT_EQ(record.level, "INFO") << record.message;
    expect_interrupt_ends_with_success();
}

// While the host opens connections by the thousand a second, the kernel's notices would
// cost it a report of every socket it destroys: the server lists the bridged ports'
// listeners every few milliseconds instead, and says so once. A bridge still lets go of
// its port within milliseconds of its service's end, not at the next scan a second on.
TEST_F(ServerBinary, BridgesLetGoWithinMillisecondsWhileTheHostEndsConnectionsByTheThousand) {
    constexpr int services_count = 10;
    std::vector<test::OwnListener> services;
    for (int i = 0; i < services_count; ++i) {
        services.push_back(test::own_listener(AF_INET, "0.0.0.0", 0));
        ASSERT_EQ(services.back().failure, 0) << std::strerror(services.back().failure);
    }
    test::ConnectionChurn churn;
    start_server();
    for (const test::OwnListener& service : services) wait_bridged(net::local_port(service.socket));
    churn.start();
    const std::string listing = test::listing_instead;
    auto listing_records = [&] {
        std::vector<Record> logged = records();
        return std::count_if(logged.begin(), logged.end(), [&](const Record& record) {
            return record.level == "INFO" && record.message.starts_with("listener notices: the host opens ") &&
                   record.message.ends_with(listing);
        });
    };
    ASSERT_TRUE(test::wait_until([&] { return listing_records() > 0; }, 10s)) << test::summarize(records());

    std::vector<double> milliseconds;
    for (test::OwnListener& service : services) {
        int port = net::local_port(service.socket);
        service.socket.close();
        auto stopped = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped);
        };
        bool free = false;
        while (!free && elapsed() < 2000ms) {
            free = test::own_listener(AF_INET6, "::", port, true).failure == 0;
            if (!free) std::this_thread::sleep_for(100us);
        }
        ASSERT_TRUE(free) << "port " << port << ": the bridge kept it 2 s\n" << test::summarize(records());
        milliseconds.push_back(elapsed().count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("bridge let go after its service's end under churn: median %.2f ms, largest %.2f ms\n",
                milliseconds[milliseconds.size() / 2], milliseconds.back());
    // At the next scan instead, each would wait half a second on average, and all ten
    // within 250 ms about once in a million runs. Measured beside other builds: median
    // 4.6 ms, largest 5.8 ms (each close comes just after the look that found the one
    // before, so a whole period later).
    EXPECT_LE(milliseconds[milliseconds.size() / 2], 20.0);
    EXPECT_LE(milliseconds.back(), 250.0);
    EXPECT_EQ(listing_records(), 1) << "the change was said more than once\n" << test::summarize(records());
    churn.stop();
    expect_interrupt_ends_with_success();
}

// A service that listens anew soon after its listener ended (a restart, a reload that
// re-creates its socket) finds its bridge back within milliseconds: the time from the end
// of its listen() to the first IPv6 connect that its bridge takes, over every try. The
// bound leaves a loaded machine room; the figures themselves are printed.
struct Relisten {
    const char* away_on;             // where the service listens between its end and its return: nowhere, or 127.0.0.1
    std::chrono::milliseconds away;  // from the end of the listener to the new listen()
    int tries;
};

TEST_F(ServerBinary, ServiceThatListensAnewIsBridgedAgainWithinMilliseconds) {
    const Relisten cases[] = {{nullptr, 1ms, 10}, {nullptr, 5ms, 10}, {nullptr, 50ms, 10}, {"127.0.0.1", 5ms, 10}};
    constexpr auto bound = 100ms;  // within 10 ms on an idle machine
    test::OwnListener service = test::own_listener(AF_INET, "0.0.0.0", 0);
    ASSERT_EQ(service.failure, 0) << std::strerror(service.failure);
    int port = net::local_port(service.socket);
    start_server();
    ASSERT_TRUE(test::wait_until([&] { return !test::connect_failure(Family::ipv6, "fd00::1", port); }, 10s))
        << test::summarize(records());
    std::vector<double> all_ms;
    for (const Relisten& c : cases) {
        SCOPED_TRACE(std::string("away on ") + (c.away_on ? c.away_on : "nothing") + " for " +
                     std::to_string(c.away.count()) + " ms");
        std::vector<double> refused_ms;
        for (int i = 0; i < c.tries; ++i) {
            test::OwnListener away;
            if (c.away_on) {
                // The service moves to loopback first: bridged on ::1 alone, refused from fd00::1.
                service.socket.close();
                away = test::own_listener(AF_INET, c.away_on, port);
                ASSERT_EQ(away.failure, 0) << std::strerror(away.failure);
                ASSERT_TRUE(test::wait_until(
                    [&] {
                        return test::is_refused(test::connect_failure(Family::ipv6, "fd00::1", port)) &&
                               !test::connect_failure(Family::ipv6, "::1", port);
                    },
                    5s))
                    << "try " << i << "\n"
                    << test::summarize(records());
                away.socket.close();
            } else {
                service.socket.close();
            }
            std::this_thread::sleep_for(c.away);  // the case itself: the service's time away
            service = test::own_listener(AF_INET, "0.0.0.0", port);
            auto listened = std::chrono::steady_clock::now();
            ASSERT_EQ(service.failure, 0) << "try " << i << ": " << std::strerror(service.failure);
            std::optional<int> failure = connect_failure_until_connected("fd00::1", port, 5s);
            std::chrono::duration<double, std::milli> refused = std::chrono::steady_clock::now() - listened;
            ASSERT_FALSE(failure) << "try " << i << ": " << std::strerror(*failure) << "\n"
                                  << test::summarize(records());
            EXPECT_LE(refused, bound) << "try " << i;
            refused_ms.push_back(refused.count());
        }
        std::sort(refused_ms.begin(), refused_ms.end());
        std::printf("refused after listen(), away on %s for %lld ms: median %.2f ms, largest %.2f ms\n",
                    c.away_on ? c.away_on : "nothing", static_cast<long long>(c.away.count()),
                    refused_ms[refused_ms.size() / 2], refused_ms.back());
        all_ms.insert(all_ms.end(), refused_ms.begin(), refused_ms.end());
    }
    std::sort(all_ms.begin(), all_ms.end());
    std::printf("refused after listen(), every try: median %.2f ms, largest %.2f ms\n", all_ms[all_ms.size() / 2],
                all_ms.back());
    // Records per bridge opened and closed, no more: each closed bridge opens once again
    // (a return that a slow server lists before it closes the bridge closes nothing).
    int returns = 0;
    for (const Relisten& c : cases) returns += c.away_on ? 2 * c.tries : c.tries;
    std::vector<Record> logged = records();
    int opened = test::count_records(logged, "INFO", "found new ipv4-only port " + p(port));
    int closed = test::count_records(logged, "INFO", "detected stale ipv6-only port " + p(port)) +
                 test::count_records(logged, "INFO", "port " + p(port) + " changed scope - reopening its bridge");
    EXPECT_EQ(opened, 1 + closed);
    EXPECT_LE(opened, 1 + returns);
    int long_away = 0;
    for (const Relisten& c : cases) long_away += c.away >= 50ms ? c.tries : 0;
    EXPECT_GE(closed, long_away) << "a service away 50 ms loses its bridge meanwhile";
    expect_interrupt_ends_with_success();
}

// iperf3's full path, or empty when it is not installed.
std::string iperf3_path() {
    for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
        std::string path = std::string(directory) + "/iperf3";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The number after `"bytes":` in the object named `name` of iperf3's JSON report ("end"
// holds the totals, last), or -1 when there is none.
long long iperf3_bytes(const std::string& report, const std::string& name) {
    std::size_t object = report.rfind("\"" + name + "\"");
    if (object == std::string::npos) return -1;
    std::size_t field = report.find("\"bytes\":", object);
    if (field == std::string::npos) return -1;
    return std::strtoll(report.c_str() + field + 8, nullptr, 10);
}

// A real service that listens anew between its tests: iperf3's server closes its
// listener at the end of each test and opens it again, so every test begins on a bridge
// that has just let go of its port.
TEST_F(ServerBinary, Iperf3TestsBackToBackThroughTheBridgeAllConnectAndPassTheirBytes) {
    std::string iperf3 = iperf3_path();
    if (iperf3.empty()) {
        if (std::getenv("CI")) FAIL() << "iperf3 is missing: tests/ci/10-build.sh installs it";
        GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
    }
    // A free port, found by a listener that goes again at once.
    int port = net::local_port(net::open_listener(Family::ipv4, "127.0.0.1", 0, 1));
    test::TempDir iperf_dir;
    test::Process service(iperf3, {"-s", "-B", "0.0.0.0", "-p", p(port)},
                          test::ProcessOptions{iperf_dir.path(), std::nullopt});
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<int> ipv4 = get_listening_ports().ipv4;
            return std::binary_search(ipv4.begin(), ipv4.end(), port);
        },
        10s));
    start_server();
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<int> ipv6 = get_listening_ports().ipv6;
            return std::binary_search(ipv6.begin(), ipv6.end(), port);
        },
        10s))
        << test::summarize(records());

    constexpr long long size = 10 * static_cast<long long>(mib);
    int passed = 0;
    int runs = 0;
    for (int round = 0; round < 10; ++round) {
        for (const char* mode : {"-P4", "-R"}) {
            ++runs;
            test::TempDir run_dir;
            test::Process client(iperf3, {"-c", "fd00::1", "-p", p(port), "-n", p(size), mode, "-J"},
                                 test::ProcessOptions{run_dir.path(), std::nullopt});
            std::optional<int> status = client.wait_for_exit(20s);
            std::string report = test::read_file(client.stdout_path());
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + " " + mode);
            EXPECT_EQ(status, 0) << report.substr(0, 2000);
            // The sender sent all it was asked to, and the server's results came back over
            // the control connection. A reverse test's receiver is the client, which counts
            // every byte up to the end. A forward test's server stops reading at the end, so
            // what the relay still held then, which may be all of it, goes uncounted (and
            // its reset is logged as a failed send).
            long long sent = iperf3_bytes(report, "sum_sent");
            long long received = iperf3_bytes(report, "sum_received");
            bool reverse = std::string(mode) == "-R";
            EXPECT_GE(sent, size);
            EXPECT_GE(received, 0) << "no results from the server";
            if (reverse) {
                EXPECT_EQ(received, sent);
            }
            if (status == 0 && sent >= size && received >= 0 && (!reverse || received == sent)) ++passed;
        }
    }
    EXPECT_EQ(passed, runs) << test::summarize(records());
    expect_interrupt_ends_with_success();
}

TEST_F(ServerBinary, BridgeThatFoundNoDescriptorOpensOnceDescriptorsReturn) {
    // The server runs steady (a bridge open, proving its scans); then its limit leaves it
    // one descriptor. Its listings take none (their socket stays open), so wherever the
    // scans fall between the two new services, the first new bridge takes it and the
    // second finds none.
    test::Service steady(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    // Seen in the listing rather than through a connection, whose pair would hold
    // descriptors for a while yet.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<int> ipv6 = get_listening_ports().ipv6;
            return std::find(ipv6.begin(), ipv6.end(), steady.port()) != ipv6.end();
        },
        10s))
        << test::summarize(records());
    pid_t pid = static_cast<pid_t>(server_->id());
    rlimit normal{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0) << std::strerror(errno);
    // Of two looks, the lower is the truth, should a descriptor of a moment be open at one.
    int lowest_free = std::min(lowest_free_descriptor(pid), lowest_free_descriptor(pid));
    rlimit one_left = normal;
    one_left.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &one_left, nullptr), 0) << std::strerror(errno);

    test::Service first(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service second(Family::ipv4, "127.0.0.1", 0, test::echo());
    const std::string retry = "scan exception - trying again in a second";
    auto bridge_failures = [&] {
        int found = 0;
        for (const Record& record : test::records_named(records(), "ERROR", retry)) {
            if (test::trace_text(record).find("SystemError: socket ipv6") != std::string::npos) ++found;
        }
        return found;
    };
    bool failed = test::wait_until([&] { return bridge_failures() > 0; }, 5s);
    ::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr);
    ASSERT_TRUE(failed) << test::summarize(records());

    for (int port : {first.port(), second.port()}) {
        net::Socket client = test::connect_with_retry(Family::ipv6, "::1", port, 5s);
        EXPECT_TRUE(test::round_trip(client, "after the shortage")) << "port " << port;
        EXPECT_EQ(count("ERROR", "bind/listen exception - adding port " + p(port) + " to ignore list"), 0);
    }
    expect_interrupt_ends_with_success();
}

}  // namespace
}  // namespace tarvex
