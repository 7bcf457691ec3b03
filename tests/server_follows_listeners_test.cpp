// The real tarvexserver, black-box, following the listeners the test opens and closes
// while it runs: on Linux through the kernel's listing, on Windows (under Wine) through
// the system's TCP tables. It runs only in a private network whose loopback interface
// also carries fd00::1, the address of "another host" here: on Linux the test enters a
// namespace of its own; under Wine the whole test run was started in one by its runner
// (tests/ci/50-windows.sh), which says so in TARVEX_TEST_PRIVATE_NETWORK, and CTest runs
// this test alone there: the server would bridge other tests' listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/routes.h"
#include "common/os/system.h"
#include "server/source_address.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

const std::string other_host = "fd00::1";

// The scan comes every second: a bridge follows its service within a period and a
// scan, and the rest leaves room for a loaded machine.
constexpr test::Milliseconds follow_deadline = 2500ms;

bool refused(const std::string& host, int port) {
    return test::is_refused(test::connect_failure(Family::ipv6, host, port));
}
bool accepted(const std::string& host, int port) {
    return !test::connect_failure(Family::ipv6, host, port);
}

// Waits for `condition`, which probes the server with connects. A probe that connects
// costs the server a pair (and under Wine each of its scans grows with the sockets of the
// host), so the probes come every 50 ms, not every few.
bool wait_probing(const std::function<bool()>& condition, test::Milliseconds timeout) {
    return test::wait_until(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
            return false;
        },
        timeout);
}

// A UDP echo of the test's own on a thread, on a port below every system's ephemeral
// range (the system's choice would be in it, and never bridged). It ends on "stop" sent
// to it over 127.0.0.1: the blocking calls have no time-out.
class UdpEcho {
   public:
    UdpEcho(const std::string& address, int port)
        : port_(port), socket_(net::bind_datagram(Family::ipv4, address, port)), thread_([this] { serve(); }) {}
    ~UdpEcho() {
        net::Socket stopper = net::open_datagram_flow(net::numeric_address(Family::ipv4, "127.0.0.1", port_), nullptr);
        while (!stopped_) {
            net::send_on_flow(stopper, "stop", 4);
            std::this_thread::sleep_for(10ms);
        }
        thread_.join();
    }
    int port() const { return port_; }

   private:
    void serve() {
        std::vector<char> buffer(65536);
        for (;;) {
            net::Address sender;
            std::size_t got = net::receive_datagram(socket_, buffer.data(), buffer.size(), sender);
            if (got == 4 && std::string(buffer.data(), 4) == "stop" && sender.is_loopback() &&
                sender.family() == Family::ipv4 && sender.endpoint().host == "127.0.0.1") {
                stopped_ = true;
                return;
            }
            net::send_datagram(socket_, buffer.data(), got, sender);
        }
    }

    int port_;
    net::Socket socket_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// Sends `bytes` to host:port over UDP from a socket of its own, again every 50 ms until
// the same bytes come back or `timeout` passes; true when they came. A refusal (nothing
// bridges the port there) is a no.
bool udp_round_trip(const std::string& host, int port, const std::string& bytes, test::Milliseconds timeout) {
    net::Socket client = net::open_datagram_flow(net::numeric_address(Family::ipv6, host, port), nullptr);
    std::vector<char> buffer(65536);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto next_send = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (std::chrono::steady_clock::now() >= next_send) {
                net::send_on_flow(client, bytes.data(), bytes.size());
                next_send += 50ms;
            }
            std::optional<net::FlowDatagram> got = net::receive_on_flow(client, buffer.data(), buffer.size());
            if (got && !got->truncated && std::string(buffer.data(), got->size) == bytes) return true;
            if (!got) std::this_thread::sleep_for(1ms);
        } catch (const SystemError& failure) {
            if (!net::is_connection_refused(failure)) throw;
            std::this_thread::sleep_for(5ms);
        }
    }
    return false;
}

// One server for all cases (under Wine one takes about 10 s to start); each case opens
// listeners on ports of its own.
class ServerFollowsListeners : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        not_here_ = test::private_network_with_addresses({other_host});
        // The first scan comes at once only when the clock has passed the scan period.
        if (not_here_.empty() && sys::monotonic_seconds() < 3) {
            not_here_ = "the system has been up less than a scan period";
        }
        if (!not_here_.empty()) return;
        dir_ = std::make_unique<test::TempDir>();
        server_ = std::make_unique<test::Process>(TARVEX_SERVER_BINARY, std::vector<std::string>{},
                                                  test::ProcessOptions{dir_->path(), std::nullopt});
        // A service bridged proves that the server scans: what a case opens after it is new.
        test::Service first(Family::ipv4, "127.0.0.1", 0, test::echo());
        if (!wait_probing([&] { return accepted("::1", first.port()); }, 30s)) {
            start_failure_ = "no bridge for a first service\n" + log();
        }
    }

    static void TearDownTestSuite() {
        if (server_) {
            EXPECT_TRUE(server_->running()) << log();
            server_->interrupt();
            EXPECT_EQ(server_->wait_for_exit(10s), 0) << log();
        }
        server_.reset();
        dir_.reset();
    }

    void SetUp() override {
        if (!not_here_.empty()) GTEST_SKIP() << "tarvexserver runs only in a private network: " << not_here_;
        ASSERT_TRUE(start_failure_.empty()) << start_failure_;
        ASSERT_TRUE(server_->running()) << log();
    }

    static std::string log() { return test::summarize(test::read_records(*dir_ / "tarvexserver.log")); }

    static inline std::string not_here_;
    static inline std::string start_failure_;
    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::unique_ptr<test::Process> server_;
};

// A new service on all addresses is bridged on [::] (so from another host too), and a
// request and a reply of several chunks each cross byte-exact, each side's end
// included: the service reads up to the client's end before it replies and ends.
TEST_F(ServerFollowsListeners, NewServiceOnAllAddressesIsBridgedOnAllAndRelayedBothWays) {
    constexpr std::uint64_t request_size = 700'000;
    constexpr std::uint64_t reply_size = 1'500'000;
    auto requests = std::make_shared<test::Requests>();
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::reply_after_end(7, reply_size, requests));
    const int port = service.port();
    ASSERT_TRUE(wait_probing([&] { return accepted(other_host, port); }, follow_deadline))
        << "no bridge on [::]:" << port << " in time\n"
        << log();

    for (const std::string& host : {other_host, std::string("::1")}) {
        SCOPED_TRACE("through " + host);
        net::Socket client = net::connect_ipv6_host(host, port);
        test::send_pattern(client, 3, request_size);
        net::shutdown_send(client);
        test::Received reply = test::receive_to_end(client, 30s);
        EXPECT_TRUE(reply.end_of_stream);
        EXPECT_EQ(reply.digest, test::pattern_digest(7, reply_size)) << reply.digest.size() << " bytes came back";
    }
    // The service also heard the probe that found the bridge, which sent nothing.
    std::lock_guard<std::mutex> lock(requests->mutex);
    std::vector<test::Digest> heard = requests->digests;
    std::erase(heard, test::Digest{});
    EXPECT_EQ(heard, std::vector<test::Digest>(2, test::pattern_digest(3, request_size)));
}

// A service on all addresses that tells each connection the address it came from, in a
// field of 16 bytes padded with blanks, and closes it.
class PeerReporter {
   public:
    PeerReporter() : listener_(net::open_relay_listener(Family::ipv4, "0.0.0.0", 0)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::optional<net::Accepted> accepted = net::accept_waiting(listener_);
                if (!accepted) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                std::string field = accepted->peer.host;
                field.resize(16, ' ');
                try {
                    net::send_all(accepted->connection, field.data(), field.size());
                } catch (const SystemError&) {
                    // A probe that has gone already.
                }
            }
        });
    }
    ~PeerReporter() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return net::local_port(listener_); }

   private:
    net::Socket listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The service sees a client from ::1 come from 127.0.0.1, as any local program, and a
// client from another host come from the address that stands for it (tarvexserver
// --source-address): of the source pool on Linux (the server, root in this namespace,
// adds the pool's route), of 127.0.0.0/8 on Windows; on every connection, never from
// 127.0.0.1.
TEST_F(ServerFollowsListeners, ServiceSeesEachClientFromASourceAddressOfItsOwn) {
    PeerReporter service;
    const int port = service.port();
    ASSERT_TRUE(wait_probing([&] { return accepted(other_host, port); }, follow_deadline))
        << "no bridge on [::]:" << port << " in time\n"
        << log();
    const std::pair<std::string, std::string> rows[] = {
        {"::1", "127.0.0.1"},
        {other_host,
         *source_address_text(other_host, net::has_source_pools() ? SourceMapping::from_pool(default_source_pool)
                                                                  : SourceMapping::loopback_range())}};
    for (const auto& [client, source] : rows) {
        for (int connection = 0; connection < 3; ++connection) {
            net::Socket socket = net::connect_ipv6_host(client, port);
            std::string told = test::receive(socket, 16, 10s).head;
            EXPECT_EQ(told.substr(0, told.find(' ')), source) << "a client from " << client;
        }
    }
}

// A service on 127.0.0.1 serves this host only: its bridge is on ::1, and another
// host's address finds nothing.
TEST_F(ServerFollowsListeners, NewLoopbackServiceIsBridgedOnIpv6LoopbackOnly) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    const int port = service.port();
    ASSERT_TRUE(wait_probing([&] { return accepted("::1", port); }, follow_deadline))
        << "no bridge on [::1]:" << port << " in time\n"
        << log();
    net::Socket client = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(client, "through ::1"));
    EXPECT_TRUE(refused(other_host, port)) << "the loopback service was reachable from " << other_host;
}

// A UDP service is bridged by the TCP rules, each client's datagrams in a flow of its own
// that carries them byte-exact both ways; its replies reach a connected client, which
// takes them only from the address it sent to. One on 127.0.0.1 is bridged on [::1] only.
TEST_F(ServerFollowsListeners, NewUdpServicesAreBridgedByScopeAndRelayedBothWays) {
    UdpEcho on_all("0.0.0.0", 27015);
    UdpEcho on_loopback("127.0.0.1", 27016);
    ASSERT_TRUE(udp_round_trip(other_host, on_all.port(), "first", 10s)) << "no UDP bridge on [::]\n" << log();
    std::string large(1400, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(udp_round_trip(other_host, on_all.port(), large, 2s)) << log();
    EXPECT_TRUE(udp_round_trip("::1", on_all.port(), "from ::1", 2s)) << log();
    ASSERT_TRUE(udp_round_trip("::1", on_loopback.port(), "to loopback", 10s)) << "no UDP bridge on [::1]\n" << log();
    EXPECT_FALSE(udp_round_trip(other_host, on_loopback.port(), "not from outside", 300ms))
        << "the loopback UDP service was reachable from " << other_host;
}

// The bridge of a stopped service goes, so that the port is free for it again (say,
// for a restart that listens on IPv6 too).
TEST_F(ServerFollowsListeners, StoppedServicesBridgeCloses) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    const int port = service.port();
    ASSERT_TRUE(wait_probing([&] { return accepted(other_host, port); }, 10s)) << log();
    service.close();
    EXPECT_TRUE(wait_probing([&] { return refused("::1", port) && refused(other_host, port); }, follow_deadline))
        << "the bridge on [::]:" << port << " outlived its service\n"
        << log();
}

// A service that moves from all addresses to 127.0.0.1 stops being reachable from other
// hosts through its bridge, and is bridged on ::1 instead.
TEST_F(ServerFollowsListeners, ServiceMovedToLoopbackLosesItsBridgeOnAllAddresses) {
    auto on_all = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo());
    const int port = on_all->port();
    ASSERT_TRUE(wait_probing([&] { return accepted(other_host, port); }, 10s)) << log();
    on_all.reset();
    test::Service on_loopback(Family::ipv4, "127.0.0.1", port, test::echo());
    EXPECT_TRUE(wait_probing([&] { return refused(other_host, port); }, follow_deadline))
        << "the service moved to 127.0.0.1 stayed reachable from " << other_host << "\n"
        << log();
    net::Socket client = test::connect_with_retry(Family::ipv6, "::1", port, follow_deadline);
    EXPECT_TRUE(test::round_trip(client, "after the move"));
}

}  // namespace
}  // namespace tarvex
