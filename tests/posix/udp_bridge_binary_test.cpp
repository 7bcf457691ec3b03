// The real tarvexserver's UDP bridges, black-box, in a private network namespace whose
// loopback also carries fd00::1, fd00::2 and one address in each of three other /64s:
// the services are the test's own UDP sockets (and dnsmasq), so what the server bridges
// is exactly what the test opened.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tests/posix/blackbox.h"
#include "tests/posix/udp_peers.h"
#include "tests/support/kernel_posix.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::open_descriptors;
using test::p;
using test::random_bytes;
using test::Record;
using test::Reply;
using test::socket_address;
using test::udp_socket;
using test::UdpClient;
using test::UdpService;

constexpr const char* other_networks[] = {"fd00:0:0:1::1", "fd00:0:0:2::1", "fd00:0:0:3::1"};

// The host's ephemeral range, as the kernel has it.
std::pair<int, int> ephemeral_range() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::pair<int, int> range;
    file >> range.first >> range.second;
    return range;
}

class UdpBridgeBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        for (const char* address : {"fd00::1", "fd00::2", other_networks[0], other_networks[1], other_networks[2]}) {
            std::string added = test::add_loopback_address(address);
            ASSERT_TRUE(added.empty()) << added;
        }
    }

    void start_server(const std::vector<std::string>& arguments = {}) {
        server_ = std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments,
                                                  test::ProcessOptions{dir_.path(), std::nullopt});
    }

    void wait_bridged(int port) {
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only udp port " + p(port), 10s))
            << test::summarize(records());
    }

    std::string flow_record(const std::string& host, int client_port, int port) {
        return "udp flow from ('" + host + "', " + p(client_port) + ", 0, 0) for socket on port " + p(port);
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

TEST_F(UdpBridgeBinary, BridgesServicesByScopeAndNothingThatIsNoService) {
    UdpService on_all("0.0.0.0", 7001);
    UdpService on_loopback("127.0.0.1", 7002);
    // An IPv6 socket on the port serves it already.
    UdpService with_v6("0.0.0.0", 7003);
    UdpService with_v6_too("::1", 7003);
    // A port of the ephemeral range is a client's, bound or not.
    auto [first_ephemeral, last_ephemeral] = ephemeral_range();
    UdpService ephemeral("0.0.0.0", first_ephemeral + 7);
    // A connected socket is a client, even on a port below the range.
    int connected = udp_socket("0.0.0.0", 7004);
    ASSERT_GE(connected, 0);
    socklen_t length;
    sockaddr_storage peer = socket_address("127.0.0.1", 7001, length);
    ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&peer), length), 0);
    // A link-local discovery protocol is never offered beyond its link.
    UdpService discovery("0.0.0.0", 5353);

    // The plan says why, one row each; the connected socket has none.
    std::unique_ptr<test::Process> plan = std::make_unique<test::Process>(
        TARVEX_SERVER_BINARY, std::vector<std::string>{"--plan"}, test::ProcessOptions{dir_.path(), std::nullopt});
    ASSERT_EQ(plan->wait_for_exit(10s), 0);
    std::string table = test::read_file(plan->stdout_path());
    for (const std::string& row :
         {std::string("7001   [::]   wildcard     udp   127.0.0.1:7001 reaches a socket on 0.0.0.0\n"),
          std::string("7002   [::1]  loopback     udp   127.0.0.1:7002 reaches a loopback-only socket\n"),
          std::string("7003   -      ipv6         udp   an IPv6 socket already serves the port\n"),
          p(first_ephemeral + 7) + std::string(7 - p(first_ephemeral + 7).size(), ' ') +
              "-      ephemeral    udp   in this host's ephemeral range: a client's port, not a service\n",
          std::string("5353   -      discovery    udp   a link-local discovery protocol, never offered beyond its "
                      "link\n")}) {
        EXPECT_NE(table.find(row), std::string::npos) << "no row " << row << "in\n" << table;
    }
    EXPECT_EQ(table.find("\n7004 "), std::string::npos) << table;

    start_server();
    wait_bridged(7001);
    wait_bridged(7002);
    // Bridged in one scan with the others: had they been bridged, it would show by now.
    for (int port : {7003, 7004, first_ephemeral + 7, 5353}) {
        EXPECT_EQ(count("INFO", "found new ipv4-only udp port " + p(port)), 0) << port;
    }
    UdpClient outside("fd00::1");
    UdpClient local("::1");
    std::optional<Reply> reply = outside.ask("fd00::1", 7001, "to all");
    ASSERT_TRUE(reply) << test::summarize(records());
    EXPECT_EQ(reply->bytes, "to all");
    reply = local.ask("::1", 7002, "to loopback");
    ASSERT_TRUE(reply) << test::summarize(records());
    EXPECT_EQ(reply->bytes, "to loopback");
    // The loopback-only service is not reachable from another address, nor the others at all.
    for (int port : {7002, 7003, 7004, first_ephemeral + 7, 5353}) {
        EXPECT_FALSE(outside.ask("fd00::1", port, "no", 300ms)) << port;
    }
    EXPECT_EQ(with_v6.heard(), 0);
    EXPECT_EQ(discovery.heard(), 0);
    expect_interrupt_ends_with_success();
    ::close(connected);
    (void)last_ephemeral;
}

TEST_F(UdpBridgeBinary, DatagramsPassByteExactBothWaysWholeOrNotAtAll) {
    UdpService on_all("0.0.0.0", 7101);
    UdpService on_loopback("127.0.0.1", 7102);
    start_server();
    wait_bridged(7101);
    wait_bridged(7102);
    struct Case {
        const char* client;
        const char* bridge;
        int port;
    };
    for (const Case& c : {Case{"fd00::1", "fd00::1", 7101}, Case{"::1", "::1", 7101}, Case{"::1", "::1", 7102},
                          Case{other_networks[0], "fd00::2", 7101}}) {
        UdpClient client(c.client);
        for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{65000}, net::largest_ipv4_datagram}) {
            SCOPED_TRACE(std::string(c.client) + " to " + c.bridge + " port " + p(c.port) + ", " +
                         p(static_cast<long long>(size)) + " bytes");
            std::string bytes = random_bytes(size, static_cast<unsigned>(size));
            std::optional<Reply> reply = client.ask(c.bridge, c.port, bytes);
            ASSERT_TRUE(reply) << test::summarize(records());
            EXPECT_TRUE(reply->bytes == bytes) << reply->bytes.size() << " bytes came back";
        }
        // One datagram per flow for the whole exchange, and nothing cut short.
        EXPECT_EQ(count("INFO", flow_record(c.client, client.port(), c.port)), 1);
    }
    // Larger than any IPv4 datagram: dropped and counted, never passed on cut short.
    UdpClient client("fd00::1");
    int heard = on_all.heard();
    ASSERT_TRUE(client.send_to("fd00::1", 7101, std::string(net::largest_ipv4_datagram + 1, 'x')));
    EXPECT_TRUE(test::wait_for_record(log_, "INFO",
                                      "dropped a datagram from ('fd00::1', " + p(client.port()) +
                                          ", 0, 0) for udp port 7101 that does not fit whole (1 dropped in all, 0 "
                                          "more since the last such record)",
                                      5s))
        << test::summarize(records());
    std::optional<Reply> after = client.ask("fd00::1", 7101, "after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes, "after");
    EXPECT_EQ(on_all.heard(), heard + 1);
    expect_interrupt_ends_with_success();
}

TEST_F(UdpBridgeBinary, RepliesComeFromTheAddressTheClientSentTo) {
    UdpService on_all("0.0.0.0", 7201);
    start_server();
    wait_bridged(7201);
    // From fd00::1, the address the host would choose to answer from is fd00::1 itself.
    UdpClient client("fd00::1");
    for (const char* sent_to : {"fd00::2", "fd00::1", other_networks[1], "fd00::2"}) {
        std::optional<Reply> reply = client.ask(sent_to, 7201, std::string("to ") + sent_to);
        ASSERT_TRUE(reply) << sent_to << "\n" << test::summarize(records());
        EXPECT_EQ(reply->from, sent_to);
        EXPECT_EQ(reply->bytes, std::string("to ") + sent_to);
    }
    expect_interrupt_ends_with_success();
}

// Under load the bridge reads and sends in batches: bursts of several clients, mixed in
// one batch, still reach each its own flow whole and in order, and each answer leaves from
// the address its client sent to; one datagram too long in the middle of a burst is
// dropped and counted alone. The bursts are kept small enough for the system's default
// buffers, so that nothing is lost on the way.
TEST_F(UdpBridgeBinary, BurstsOfSeveralClientsStayWholeInOrderAndApart) {
    UdpService on_all("0.0.0.0", 7601);
    start_server();
    wait_bridged(7601);
    UdpClient twice("fd00::1");  // one client sending to two of the host's addresses: two flows
    UdpClient local("::1");
    struct Flow {
        const UdpClient& client;
        const char* sent_to;
        std::string tag;
    };
    const std::vector<Flow> flows = {{twice, "fd00::1", "a"}, {twice, "fd00::2", "b"}, {local, "::1", "c"}};
    constexpr int rounds = 4;
    constexpr int burst = 40;
    auto datagram = [](const Flow& flow, int number) {
        return flow.tag + std::to_string(number) + ":" +
               random_bytes(static_cast<std::size_t>(number * 7 % 250), static_cast<unsigned>(number));
    };
    for (int round = 0; round < rounds; ++round) {
        for (int index = 0; index < burst; ++index) {
            int number = round * burst + index;
            for (const Flow& flow : flows) ASSERT_TRUE(flow.client.send_to(flow.sent_to, 7601, datagram(flow, number)));
            if (round == 1 && index == burst / 2) {
                ASSERT_TRUE(twice.send_to("fd00::1", 7601, std::string(net::largest_ipv4_datagram + 1, 'x')));
            }
        }
        // Each flow's answers, in order, from where its datagrams went.
        std::map<std::string, int> next;
        for (const Flow& flow : flows) next[flow.tag] = round * burst;
        for (const UdpClient* client : {&twice, &local}) {
            int expected = client == &twice ? 2 * burst : burst;
            for (int got = 0; got < expected; ++got) {
                std::optional<Reply> reply = client->receive(2000ms);
                ASSERT_TRUE(reply) << "round " << round << ", " << got << " of " << expected << " answers\n"
                                   << test::summarize(records());
                auto flow = std::find_if(flows.begin(), flows.end(), [&](const Flow& f) {
                    return &f.client == client && reply->bytes.starts_with(f.tag);
                });
                ASSERT_NE(flow, flows.end()) << reply->bytes.substr(0, 8);
                EXPECT_EQ(reply->from, flow->sent_to);
                EXPECT_TRUE(reply->bytes == datagram(*flow, next[flow->tag]))
                    << flow->tag << " expected " << next[flow->tag] << ", got " << reply->bytes.substr(0, 8);
                ++next[flow->tag];
            }
        }
    }
    EXPECT_EQ(on_all.heard(), rounds * burst * static_cast<int>(flows.size()));
    EXPECT_EQ(count("INFO", "dropped a datagram from ('fd00::1', " + p(twice.port()) +
                                ", 0, 0) for udp port 7601 that does not fit whole (1 dropped in all, 0 more since "
                                "the last such record)"),
              1)
        << test::summarize(records());
    // One flow each for the whole exchange.
    EXPECT_EQ(count("INFO", flow_record("fd00::1", twice.port(), 7601)), 2);
    EXPECT_EQ(count("INFO", flow_record("::1", local.port(), 7601)), 1);
    expect_interrupt_ends_with_success();
}

// The kernel's word that the service's socket ended closes the bridge and its flows at
// once: the port is free for an IPv6 socket within milliseconds.
TEST_F(UdpBridgeBinary, BridgeLetsGoOfItsPortAtOnceWhenTheServiceEnds) {
    constexpr int tries = 10;
    std::vector<std::unique_ptr<UdpService>> services;
    for (int port = 7300; port < 7300 + tries; ++port)
        services.push_back(std::make_unique<UdpService>("0.0.0.0", port));
    start_server();
    for (int port = 7300; port < 7300 + tries; ++port) wait_bridged(port);
    std::vector<double> let_go_ms;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = 7300 + attempt;
        UdpClient client("fd00::1");
        ASSERT_TRUE(client.ask("fd00::1", port, "hello"));
        ASSERT_EQ(udp_socket("::", port), -1) << "the bridge does not hold the port";
        std::size_t with_flow = open_descriptors(server_->id());

        // From the moment the socket is closed (its thread has stopped by then), a try each
        // tenth of a millisecond.
        services[static_cast<std::size_t>(attempt)]->close();
        auto ended = std::chrono::steady_clock::now();
        auto deadline = ended + 2s;
        int replacement = -1;
        while ((replacement = udp_socket("::", port)) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_GE(replacement, 0) << test::summarize(records());
        let_go_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended).count());
        ::close(replacement);
        // At most: a scan may hold a descriptor of its own at either count.
        EXPECT_TRUE(test::wait_until(
            [&] { return test::flows_to_service(port) == 0 && open_descriptors(server_->id()) <= with_flow - 2; },
            2000ms))
            << "the bridge and its flow are closed";
        // The record may come a moment after the close that the test saw.
        std::string stale = "detected stale ipv6-only udp port " + p(port);
        test::wait_until([&] { return count("INFO", stale) > 0; }, 2000ms);
        EXPECT_EQ(count("INFO", stale), 1);
    }
    std::sort(let_go_ms.begin(), let_go_ms.end());
    std::printf("udp let-go after the service's socket ended: median %.2f ms, worst %.2f ms\n", let_go_ms[tries / 2],
                let_go_ms.back());
    // Without the kernel's word each would wait for the next scan, half a second on
    // average. Measured: median 0.6 ms, largest 4 ms; under the sanitizers beside other
    // builds median 6-15 ms, largest 20-24 ms. The bounds leave room for that, as the TCP
    // case's do.
    EXPECT_LE(let_go_ms[tries / 2], 20.0);
    EXPECT_LE(let_go_ms.back(), 150.0);
    expect_interrupt_ends_with_success();
}

// While the host opens TCP connections by the thousand a second, the server leaves the
// kernel's destroy groups and lists the services every few milliseconds instead: a UDP
// service that comes then is still bridged by the next scan, and when it ends its bridge
// lets go of the port within milliseconds, found by a listing, not at the next scan.
TEST_F(UdpBridgeBinary, FoundAndLetGoWithinMillisecondsWhileTheServerListsInsteadOfJoiningTheGroups) {
    constexpr int tries = 5;
    // Followed from the start, so that the server has a bridge whose watch can change.
    UdpService first("0.0.0.0", 7700);
    test::ConnectionChurn churn;
    start_server();
    wait_bridged(7700);
    churn.start();
    auto listing_records = [&] {
        std::vector<Record> logged = records();
        return std::count_if(logged.begin(), logged.end(), [&](const Record& record) {
            return record.level == "INFO" && record.message.starts_with("listener notices: the host opens ") &&
                   record.message.ends_with(test::listing_instead);
        });
    };
    ASSERT_TRUE(test::wait_until([&] { return listing_records() > 0; }, 10s)) << test::summarize(records());

    std::vector<double> let_go_ms;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = 7701 + attempt;
        UdpService service("0.0.0.0", port);
        wait_bridged(port);
        UdpClient client("fd00::1");
        std::optional<Reply> reply = client.ask("fd00::1", port, "while listed");
        ASSERT_TRUE(reply) << test::summarize(records());
        EXPECT_EQ(reply->bytes, "while listed");

        service.close();
        auto ended = std::chrono::steady_clock::now();
        int replacement = -1;
        while ((replacement = udp_socket("::", port)) < 0 && std::chrono::steady_clock::now() < ended + 2s) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_GE(replacement, 0) << "port " << port << ": the bridge kept it 2 s\n" << test::summarize(records());
        let_go_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended).count());
        ::close(replacement);
        EXPECT_TRUE(test::wait_for_record(log_, "INFO", "detected stale ipv6-only udp port " + p(port), 2s));
    }
    std::sort(let_go_ms.begin(), let_go_ms.end());
    std::printf("udp let-go while listing: median %.2f ms, largest %.2f ms\n", let_go_ms[tries / 2], let_go_ms.back());
    // At the next scan instead each would wait half a second on average. The listing's
    // period is 4 ms; the bounds are the TCP case's under churn.
    EXPECT_LE(let_go_ms[tries / 2], 20.0);
    EXPECT_LE(let_go_ms.back(), 250.0);
    EXPECT_EQ(listing_records(), 1) << "the watch swung back and forth\n" << test::summarize(records());
    churn.stop();
    expect_interrupt_ends_with_success();
}

TEST_F(UdpBridgeBinary, FlowsEndWhenIdleOrRefusedAndOneWayFlowsLiveWhileDatagramsCome) {
    UdpService echo("0.0.0.0", 7401);
    UdpService sink("0.0.0.0", 7402, true);
    // Reachable at 127.0.0.2 alone: every datagram to 127.0.0.1 is refused.
    UdpService elsewhere("127.0.0.2", 7403);
    start_server({"--udp-idle", "1"});
    wait_bridged(7401);
    wait_bridged(7402);
    wait_bridged(7403);
    ASSERT_EQ(test::flows_to_service(7401), 0u);

    // Idle: the flow's socket closes after its second, and the next datagram opens a new one.
    UdpClient client("fd00::1");
    ASSERT_TRUE(client.ask("fd00::1", 7401, "one"));
    EXPECT_EQ(test::flows_to_service(7401), 1u);
    EXPECT_TRUE(test::wait_until([&] { return test::flows_to_service(7401) == 0; }, 5000ms));
    ASSERT_TRUE(client.ask("fd00::1", 7401, "two"));
    EXPECT_EQ(count("INFO", flow_record("fd00::1", client.port(), 7401)), 2) << test::summarize(records());

    // One-way: a datagram each 200 ms keeps the flow, well within its second.
    UdpClient talker("fd00::1");
    for (int sent = 0; sent < 12; ++sent) {
        ASSERT_TRUE(talker.send_to("fd00::1", 7402, "tick"));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(test::wait_until([&] { return sink.heard() == 12; }, 2000ms));
    EXPECT_EQ(count("INFO", flow_record("fd00::1", talker.port(), 7402)), 1);

    // Refused: the flow ends at the refusal, and the client's next datagram opens a new one.
    UdpClient refused("::1");
    ASSERT_TRUE(refused.send_to("::1", 7403, "first"));
    ASSERT_TRUE(test::wait_for_record(log_, "INFO", flow_record("::1", refused.port(), 7403), 2s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            refused.send_to("::1", 7403, "again");
            return count("INFO", flow_record("::1", refused.port(), 7403)) >= 2;
        },
        3000ms))
        << test::summarize(records());
    EXPECT_EQ(elsewhere.heard(), 0);
    expect_interrupt_ends_with_success();
}

TEST_F(UdpBridgeBinary, FlowLimitsGiveWayIdlestFirstWithOneRecordASecond) {
    UdpService echo("0.0.0.0", 7501);
    start_server({"--max-udp-flows", "4", "--max-udp-flows-per-network", "2"});
    wait_bridged(7501);
    const std::string network_full = "its network has reached the flow limit of 2";
    const std::string table_full = "the server has reached the flow limit of 4";
    auto records_with = [&](const std::string& text) {
        int found = 0;
        for (const Record& record : records()) found += record.message.find(text) != std::string::npos;
        return found;
    };

    // One network: the third client pushes out the idlest of the first two.
    UdpClient first("::1");
    UdpClient second("::1");
    UdpClient third("::1");
    ASSERT_TRUE(first.ask("::1", 7501, "1"));
    ASSERT_TRUE(second.ask("::1", 7501, "2"));
    ASSERT_TRUE(second.ask("::1", 7501, "2 again"));
    EXPECT_EQ(records_with(network_full), 0);
    ASSERT_TRUE(third.ask("::1", 7501, "3"));
    EXPECT_EQ(records_with(network_full), 1) << test::summarize(records());
    ASSERT_TRUE(second.ask("::1", 7501, "2 kept"));
    EXPECT_EQ(count("INFO", flow_record("::1", second.port(), 7501)), 1) << "the busier flow stayed";
    ASSERT_TRUE(first.ask("::1", 7501, "1 back"));
    EXPECT_EQ(count("INFO", flow_record("::1", first.port(), 7501)), 2) << "the idlest flow gave way";

    // In all: two more networks fill the table; a third pushes out the idlest of all.
    std::vector<std::unique_ptr<UdpClient>> others;
    for (const char* address : other_networks) {
        others.push_back(std::make_unique<UdpClient>(address));
        ASSERT_TRUE(others.back()->ask("fd00::1", 7501, address));
    }
    EXPECT_EQ(records_with(table_full), 1) << test::summarize(records());

    // A flood of new flows: one record a second at most, and every client still answered.
    auto flood_started = std::chrono::steady_clock::now();
    int network_records = records_with(network_full);
    for (int client = 0; client < 40; ++client) {
        UdpClient flooding("::1");
        ASSERT_TRUE(flooding.ask("::1", 7501, "flood")) << client;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
    EXPECT_LE(records_with(network_full) - network_records, static_cast<int>(seconds) + 1);
    expect_interrupt_ends_with_success();
}

// A real service from the distribution's packages: dnsmasq on 0.0.0.0 alone (UDP and
// TCP), asked through both bridges by dig over IPv6.
TEST_F(UdpBridgeBinary, DnsmasqOnIpv4AloneAnswersDigOverIpv6) {
    if (!std::filesystem::exists("/usr/sbin/dnsmasq") || !std::filesystem::exists("/usr/bin/dig")) {
        GTEST_SKIP() << "needs dnsmasq and dig (tests/ci/10-build.sh installs them)";
    }
    test::Process dnsmasq(
        "/usr/sbin/dnsmasq",
        {"--keep-in-foreground", "--port=53", "--listen-address=0.0.0.0", "--bind-interfaces", "--no-resolv",
         "--no-hosts", "--user=root", "--pid-file=", "--address=/service.test/192.0.2.7", "--log-facility=-"},
        test::ProcessOptions{dir_.path(), std::nullopt});
    start_server();
    wait_bridged(53);
    ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port 53", 10s)) << test::summarize(records());
    for (const char* transport : {"+notcp", "+tcp"}) {
        test::Process dig("/usr/bin/dig",
                          {"@fd00::1", "-p", "53", transport, "+short", "+time=2", "+tries=2", "service.test", "A"},
                          test::ProcessOptions{dir_.path(), std::nullopt});
        ASSERT_EQ(dig.wait_for_exit(10s), 0) << transport;
        EXPECT_EQ(test::read_file(dig.stdout_path()), "192.0.2.7\n") << transport;
    }
    // The UDP question crossed a flow of its own.
    std::vector<Record> logged = records();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const Record& record) {
        return record.message.starts_with("udp flow from ('fd00::1', ") &&
               record.message.ends_with(", 0, 0) for socket on port 53");
    })) << test::summarize(logged);
    expect_interrupt_ends_with_success();
    dnsmasq.terminate();
    dnsmasq.wait_for_exit(5s);
}

}  // namespace
}  // namespace tarvex
