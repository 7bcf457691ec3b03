// The real tarvexclient's UDP forward (udp:LOCALPORT:HOST:REMOTEPORT), black-box, in a
// private network namespace with its own /etc/hosts ("tarvex-remote" is ::1). The remote
// services are the test's own IPv6 UDP sockets; the local peers are IPv4 sockets on
// 127.0.0.1, as an IPv4-only game client's would be.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/os/net.h"
#include "common/version.h"
#include "tests/posix/blackbox.h"
#include "tests/posix/udp_peers.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::open_descriptors;
using test::p;
using test::random_bytes;
using test::Record;
using test::Reply;
using test::UdpClient;
using test::UdpService;

class UdpClientBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::client_test_unavailable({"::1 tarvex-remote\n"});
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    void start_client(const std::vector<std::string>& arguments) {
        client_ = std::make_unique<test::Process>(TARVEX_CLIENT_BINARY, arguments,
                                                  test::ProcessOptions{dir_.path(), std::nullopt});
    }

    // Starts the client for udp:local:host:remote_port (after `options`) and waits until
    // its local port is bound.
    void start_forwarding(int local, const std::string& host, int remote_port, std::vector<std::string> options = {}) {
        options.push_back("udp:" + p(local) + ":" + host + ":" + p(remote_port));
        start_client(options);
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "udp " + p(local) + " " + host + " " + p(remote_port), 5s))
            << test::summarize(records());
        ASSERT_TRUE(test::wait_until([&] { return port_taken(local); }, 5000ms)) << test::summarize(records());
    }

    static bool port_taken(int local) {
        int probe = test::udp_socket("127.0.0.1", local);
        if (probe < 0) return true;
        ::close(probe);
        return false;
    }

    std::string flow_record(const UdpClient& peer, const std::string& host, int remote_port) {
        return "udp flow from ('127.0.0.1', " + p(peer.port()) + ") to " + host + " port " + p(remote_port);
    }

    // Ctrl+C's signal: the client ends as it always does, with its critical record.
    void stop_client() {
        ASSERT_TRUE(client_->running()) << test::summarize(records());
        client_->terminate();
        EXPECT_EQ(client_->wait_for_exit(5s), 1);
    }

    std::vector<Record> records() { return test::read_records(log_); }
    int count(std::string_view level, std::string_view message) {
        return test::count_records(records(), level, message);
    }
    int records_with(const std::string& text) {
        int found = 0;
        for (const Record& record : records()) found += record.message.find(text) != std::string::npos;
        return found;
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexclient.log";
    std::unique_ptr<test::Process> client_;
};

TEST_F(UdpClientBinary, DatagramsPassByteExactBothWaysWithAFlowForEachLocalPeer) {
    UdpService remote("::1");
    int local = 18200;
    // A literal is connected to as it is; a name is looked up for each new flow.
    for (const char* host : {"[::1]", "tarvex-remote"}) {
        SCOPED_TRACE(host);
        std::filesystem::remove(log_);
        start_forwarding(local, host, remote.port());
        UdpClient first("127.0.0.1");
        UdpClient second("127.0.0.1");
        for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{65000}, net::largest_ipv4_datagram}) {
            SCOPED_TRACE(p(static_cast<long long>(size)) + " bytes");
            for (const UdpClient* peer : {&first, &second}) {
                std::string bytes = random_bytes(size, static_cast<unsigned>(size + peer->port()));
                std::optional<Reply> reply = peer->ask("127.0.0.1", local, bytes);
                ASSERT_TRUE(reply) << test::summarize(records());
                EXPECT_TRUE(reply->bytes == bytes) << reply->bytes.size() << " bytes came back";
                EXPECT_EQ(reply->from, "127.0.0.1");
            }
        }
        // One flow for each local peer, the whole exchange through it.
        EXPECT_EQ(count("INFO", flow_record(first, host, remote.port())), 1) << test::summarize(records());
        EXPECT_EQ(count("INFO", flow_record(second, host, remote.port())), 1);
        EXPECT_EQ(records_with("dropped a datagram"), 0);
        stop_client();
        ++local;
    }
}

// Under load the forward reads and sends in batches: bursts of two local peers, mixed in
// one batch, still reach each its own flow whole and in order, both ways. The flows are
// open before the bursts (a flow whose lookup is under way holds only its first few), and
// the bursts small enough for the system's default buffers.
TEST_F(UdpClientBinary, BurstsOfTwoPeersStayWholeInOrderAndApart) {
    UdpService remote("::1");
    int local = 18220;
    for (const char* host : {"[::1]", "tarvex-remote"}) {
        SCOPED_TRACE(host);
        std::filesystem::remove(log_);
        start_forwarding(local, host, remote.port());
        UdpClient first("127.0.0.1");
        UdpClient second("127.0.0.1");
        const std::vector<const UdpClient*> peers = {&first, &second};
        for (const UdpClient* peer : peers)
            ASSERT_TRUE(peer->ask("127.0.0.1", local, "open")) << test::summarize(records());
        auto datagram = [](const UdpClient* peer, int number) {
            return p(peer->port()) + ":" + p(number) + ":" +
                   random_bytes(static_cast<std::size_t>(number * 7 % 250), static_cast<unsigned>(number));
        };
        constexpr int rounds = 3;
        constexpr int burst = 40;
        for (int round = 0; round < rounds; ++round) {
            for (int index = 0; index < burst; ++index) {
                for (const UdpClient* peer : peers) {
                    ASSERT_TRUE(peer->send_to("127.0.0.1", local, datagram(peer, round * burst + index)));
                }
            }
            for (const UdpClient* peer : peers) {
                for (int index = 0; index < burst; ++index) {
                    std::optional<Reply> reply = peer->receive(2000ms);
                    ASSERT_TRUE(reply) << "round " << round << ", " << index << " answers\n"
                                       << test::summarize(records());
                    EXPECT_TRUE(reply->bytes == datagram(peer, round * burst + index))
                        << "expected " << round * burst + index << ", got " << reply->bytes.substr(0, 12);
                    EXPECT_EQ(reply->from, "127.0.0.1");
                }
            }
        }
        EXPECT_EQ(count("INFO", flow_record(first, host, remote.port())), 1) << test::summarize(records());
        EXPECT_EQ(count("INFO", flow_record(second, host, remote.port())), 1);
        EXPECT_EQ(records_with("dropped a datagram"), 0);
        stop_client();
        ++local;
    }
}

TEST_F(UdpClientBinary, FlowsEndWhenRefusedOrIdle) {
    auto remote = std::make_unique<UdpService>("::1");
    int port = remote->port();
    start_forwarding(18210, "[::1]", port, {"--udp-idle", "1"});
    std::size_t idle = open_descriptors(client_->id());

    // Refused: once the server's socket has gone, the flow ends at the refusal, and the
    // peer's next datagram opens a new one, which reaches the server that came back.
    UdpClient peer("127.0.0.1");
    ASSERT_TRUE(peer.ask("127.0.0.1", 18210, "one")) << test::summarize(records());
    EXPECT_EQ(open_descriptors(client_->id()), idle + 1);
    remote->close();
    ASSERT_TRUE(peer.send_to("127.0.0.1", 18210, "refused"));
    ASSERT_TRUE(test::wait_until([&] { return open_descriptors(client_->id()) == idle; }, 3000ms))
        << "the refused flow's socket is closed\n"
        << test::summarize(records());
    remote = std::make_unique<UdpService>("::1", port);
    std::optional<Reply> reply = peer.ask("127.0.0.1", 18210, "two");
    ASSERT_TRUE(reply) << test::summarize(records());
    EXPECT_EQ(reply->bytes, "two");
    EXPECT_EQ(count("INFO", flow_record(peer, "[::1]", port)), 2) << test::summarize(records());

    // Idle: the flow's socket closes after its second; the next datagram opens a new one.
    EXPECT_EQ(open_descriptors(client_->id()), idle + 1);
    EXPECT_TRUE(test::wait_until([&] { return open_descriptors(client_->id()) == idle; }, 5000ms));
    ASSERT_TRUE(peer.ask("127.0.0.1", 18210, "three"));
    EXPECT_EQ(count("INFO", flow_record(peer, "[::1]", port)), 3) << test::summarize(records());
    stop_client();
}

TEST_F(UdpClientBinary, FlowLimitGivesWayIdlestFirstWithOneRecordASecond) {
    UdpService remote("::1");
    start_forwarding(18220, "[::1]", remote.port(), {"--max-udp-flows", "2"});
    const std::string limit = "the client has reached the flow limit of 2 - the idlest flow gave way";
    UdpClient first("127.0.0.1");
    UdpClient second("127.0.0.1");
    UdpClient third("127.0.0.1");
    ASSERT_TRUE(first.ask("127.0.0.1", 18220, "1"));
    ASSERT_TRUE(second.ask("127.0.0.1", 18220, "2"));
    ASSERT_TRUE(first.ask("127.0.0.1", 18220, "1 again"));
    EXPECT_EQ(records_with(limit), 0);
    ASSERT_TRUE(third.ask("127.0.0.1", 18220, "3"));
    EXPECT_EQ(records_with(limit), 1) << test::summarize(records());
    ASSERT_TRUE(first.ask("127.0.0.1", 18220, "1 kept"));
    EXPECT_EQ(count("INFO", flow_record(first, "[::1]", remote.port())), 1) << "the busier flow stayed";
    ASSERT_TRUE(second.ask("127.0.0.1", 18220, "2 back"));
    EXPECT_EQ(count("INFO", flow_record(second, "[::1]", remote.port())), 2) << "the idlest flow gave way";

    // A flood of new flows: one record a second at most, and every peer still answered.
    auto flood_started = std::chrono::steady_clock::now();
    int before = records_with(limit);
    for (int peer = 0; peer < 40; ++peer) {
        UdpClient flooding("127.0.0.1");
        ASSERT_TRUE(flooding.ask("127.0.0.1", 18220, "flood")) << peer;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
    EXPECT_LE(records_with(limit) - before, static_cast<int>(seconds) + 1);
    stop_client();
}

struct StartCase {
    std::vector<std::string> arguments;
    enum { fails_at_start, fails_at_bind, runs } outcome;
    const char* info;   // the start record; nullptr for none
    const char* trace;  // what the critical record's trace names
};

TEST_F(UdpClientBinary, ArgumentTable) {
    const StartCase cases[] = {
        {{"udp:"}, StartCase::fails_at_start, nullptr, "ParseError: expected udp:LOCALPORT:HOST:REMOTEPORT"},
        {{"udp:1:2"}, StartCase::fails_at_start, nullptr, "ParseError: expected udp:LOCALPORT:HOST:REMOTEPORT"},
        {{"udp:1:h:2:3"}, StartCase::fails_at_start, nullptr, "ParseError: expected udp:LOCALPORT:HOST:REMOTEPORT"},
        {{"udp:a:h:80"}, StartCase::fails_at_start, nullptr, "the local port \"a\" is not a whole number"},
        {{"udp:1:h:x"}, StartCase::fails_at_start, nullptr, "the remote port \"x\" is not a whole number"},
        {{"udp:1:[::1:80"}, StartCase::fails_at_start, nullptr, "opens a bracket that does not close"},
        {{"UDP:1:h:80"}, StartCase::fails_at_start, nullptr, "ParseError: expected LOCALPORT:HOST:REMOTEPORT"},
        // The options are the UDP forward's, each once and in range.
        {{"--udp-idle", "0", "udp:1:h:80"}, StartCase::fails_at_start, nullptr, "--udp-idle takes a whole number"},
        {{"--udp-idle", "1", "--udp-idle", "2", "udp:1:h:80"}, StartCase::fails_at_start, nullptr, "given twice"},
        {{"--max-udp-flows"}, StartCase::fails_at_start, nullptr, "--max-udp-flows needs a value"},
        {{"--udp-idle", "5", "18230:h:80"}, StartCase::fails_at_start, nullptr, "is for a udp: argument alone"},
        // An IPv4-mapped literal names an IPv4 host, which the client never reaches.
        {{"udp:18231:[::ffff:127.0.0.1]:80"},
         StartCase::fails_at_bind,
         "udp 18231 [::ffff:127.0.0.1] 80",
         "SystemError: [::ffff:127.0.0.1]:80: not an IPv6 address"},
        {{"udp:70000:h:80"}, StartCase::fails_at_bind, "udp 70000 h 80", "SystemError: bind udp 127.0.0.1:70000"},
        {{"udp:18232:[::1]:80"}, StartCase::runs, "udp 18232 [::1] 80", "ConsoleInterrupt"},
        {{"--udp-idle", "86400", "--max-udp-flows", "1000000", "udp:18233:tarvex-remote:80"},
         StartCase::runs,
         "udp 18233 tarvex-remote 80",
         "ConsoleInterrupt"},
        // The TCP form is as it was: a TCP listener, no UDP socket.
        {{"18234:[::1]:80"}, StartCase::runs, "18234 [::1] 80", "ConsoleInterrupt"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE("\"" + c.arguments[0] + "\"");
        std::filesystem::remove(log_);
        std::filesystem::remove(dir_ / "stderr.txt");
        start_client(c.arguments);
        if (c.outcome == StartCase::runs) {
            ASSERT_TRUE(test::wait_for_record(log_, "INFO", c.info, 5s)) << test::summarize(records());
            bool udp = std::string(c.info).rfind("udp ", 0) == 0;
            int local = std::stoi(std::string(c.info).substr(udp ? 4 : 0));
            if (udp) {
                EXPECT_TRUE(test::wait_until([&] { return port_taken(local); }, 5000ms));
            } else {
                EXPECT_NO_THROW(test::connect_with_retry(net::Family::ipv4, "127.0.0.1", local, 5s));
                EXPECT_FALSE(port_taken(local));
            }
            client_->terminate();
        }
        EXPECT_EQ(client_->wait_for_exit(5s), 1);
        std::vector<Record> critical = test::records_named(records(), "CRITICAL", "unhandled exception");
        ASSERT_EQ(critical.size(), 1u) << test::summarize(records());
        EXPECT_NE(test::trace_text(critical[0]).find(c.trace), std::string::npos) << test::trace_text(critical[0]);
        std::vector<std::string> got = test::messages_of(records());
        ASSERT_GE(got.size(), 3u);
        if (c.outcome == StartCase::fails_at_start) {
            EXPECT_EQ(got.size(), 3u) << test::summarize(records());
        } else {
            EXPECT_EQ(got[2], "INFO: " + std::string(c.info));
        }
    }
}

}  // namespace
}  // namespace tarvex
