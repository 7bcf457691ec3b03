// The real tarvexserver, black-box, in a private network namespace whose loopback
// interface also carries fd00::1-fd00::3: what a service on 127.0.0.1 sees of each
// bridged IPv6 client. A client from ::1 is this host and comes from 127.0.0.1; every
// other client comes from a loopback address of its own, the one that
// `tarvexserver --source-address` names, in every connection and every run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/os/system.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

constexpr std::size_t peer_field = 16;  // "127.219.59.61", padded with blanks

using test::p;

// The IPv4 address a connection of the service came from, as getpeername() has it.
std::string peer_of(const net::Socket& connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(connection.native()), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::string("getpeername: ") + std::strerror(errno);
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// Tells each connection where it came from (the address padded to peer_field bytes),
// then echoes everything up to the end and ends its own side: bytes and the half-close
// both go through the relay.
test::Service::Handler report_peer_then_echo() {
    return [](net::Socket& connection) {
        std::string field = peer_of(connection);
        field.resize(peer_field, ' ');
        net::send_all(connection, field.data(), field.size());
        char buffer[65536];
        for (;;) {
            std::size_t got = net::receive_some(connection, buffer, sizeof buffer);
            if (got == 0) break;
            net::send_all(connection, buffer, got);
        }
        net::shutdown_send(connection);
    };
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// What `tarvexserver --source-address client` prints as the client's source address.
std::string source_address_of(const std::string& client) {
    std::string line = sys::run_command_output(std::string(TARVEX_SERVER_BINARY) + " --source-address " + client);
    std::istringstream fields(line);
    std::string named, source;
    fields >> named >> source;
    EXPECT_EQ(named, client) << line;
    return source;
}

// 127.1.0.0-127.255.255.254: loopback, outside 127.0.0.0/16, not the broadcast address.
bool is_own_source_address(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    std::uint32_t value = ntohl(address.s_addr);
    return value >= 0x7F010000 && value <= 0x7FFFFFFE;
}

class SourceAddressBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        for (const char* client : clients_) {
            std::string added = test::add_loopback_address(client);
            ASSERT_TRUE(added.empty()) << added;
        }
    }

    void start_server() { server_ = test::start_server(test::ProcessOptions{dir_.path(), std::nullopt}); }

    void stop_server() {
        ASSERT_TRUE(server_->running()) << test::summarize(records());
        server_->interrupt();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
        server_.reset();
    }

    // Waits until the bridge that this run of the server opens for `port` accepts; the
    // probe connection (from ::1) is closed again.
    void wait_bridged(int port) {
        std::string found = "found new ipv4-only port " + p(port);
        ASSERT_TRUE(
            test::wait_until([&] { return test::count_records(records(), "INFO", found) > bridged_[port]; }, 10s))
            << test::summarize(records());
        ++bridged_[port];
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", port, 5s));
    }

    std::vector<test::Record> records() { return test::read_records(log_); }

    const char* clients_[3] = {"fd00::1", "fd00::2", "fd00::3"};
    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    std::unique_ptr<test::Process> server_;
    std::map<int, int> bridged_;  // by port: how many runs of the server opened its bridge
};

TEST_F(SourceAddressBinary, EachClientComesFromItsOwnAddressInEveryConnectionAndRun) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, report_peer_then_echo());
    int port = service.port();
    struct Row {
        const char* client;  // connects from this address to its own address, so that it is the peer
        std::string source;  // what the service must see
    };
    const Row rows[] = {
        {"::1", "127.0.0.1"},
        {"fd00::1", source_address_of("fd00::1")},
        {"fd00::2", source_address_of("fd00::2")},
    };
    EXPECT_TRUE(is_own_source_address(rows[1].source)) << rows[1].source;
    EXPECT_TRUE(is_own_source_address(rows[2].source)) << rows[2].source;
    EXPECT_NE(rows[1].source, rows[2].source);

    std::uint64_t seed = 40;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        start_server();
        wait_bridged(port);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.client);
            for (int connection = 0; connection < 3; ++connection) {
                net::Socket client = net::connect_ipv6_host(row.client, port);
                test::Received told = test::receive(client, peer_field, 5s);
                EXPECT_EQ(trimmed(told.head), row.source);
                // A few chunks, then the client's end: the echo and the service's end follow.
                const std::uint64_t size = 3 * 100000 + 17;
                test::Received echoed = test::exchange(client, ++seed, size, 10s);
                EXPECT_EQ(echoed.digest, test::pattern_digest(seed, size))
                    << echoed.digest.size() << " bytes came back";
                EXPECT_TRUE(echoed.end_of_stream);
                EXPECT_TRUE(test::wait_for_record(log_, "INFO",
                                                  "accept from ('" + std::string(row.client) + "', " +
                                                      p(net::local_port(client)) + ", 0, 0) for socket on port " +
                                                      p(port),
                                                  5s))
                    << test::summarize(records());
            }
        }
        stop_server();
    }
    EXPECT_EQ(
        test::count_records(records(), "ERROR", "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL)),
        0);
}

// Takes 127.0.0.0/8 off the loopback interface's local routes, all but 127.0.0.1 itself:
// no socket can be bound to any other loopback address. Puts it back when it goes.
class LoopbackRangeWithdrawn {
   public:
    LoopbackRangeWithdrawn() {
        withdrawn_ = std::system("ip route del local 127.0.0.0/8 dev lo table local 2>/dev/null") == 0;
    }
    ~LoopbackRangeWithdrawn() {
        if (withdrawn_)
            std::system("ip route add local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1");
    }
    bool withdrawn() const noexcept { return withdrawn_; }

   private:
    bool withdrawn_ = false;
};

TEST_F(SourceAddressBinary, RefusedSourceAddressIsAFailedConnectThatClosesTheClient) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, report_peer_then_echo());
    int port = service.port();
    start_server();
    wait_bridged(port);
    LoopbackRangeWithdrawn withdrawn;
    ASSERT_TRUE(withdrawn.withdrawn()) << "ip route del local 127.0.0.0/8 failed";

    net::Socket refused = net::connect_ipv6_host("fd00::2", port);
    EXPECT_TRUE(test::receive_to_end(refused, 5s).ended()) << "the client's connection was kept";
    EXPECT_TRUE(test::wait_for_record(log_, "ERROR",
                                      "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL), 5s))
        << test::summarize(records());
    // This host itself needs no address of its own and is still served.
    net::Socket local = net::connect_ipv6_host("::1", port);
    EXPECT_EQ(trimmed(test::receive(local, peer_field, 5s).head), "127.0.0.1");
    EXPECT_TRUE(test::round_trip(local, "still served"));
    stop_server();
}

// The open-descriptor limit of this process, raised to at least `wanted` where allowed.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // root may raise it
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// A service that only accepts, on a thread of its own, and keeps what it accepted.
class HoldingService {
   public:
    HoldingService() : listener_(net::open_listener(Family::ipv4, "0.0.0.0", 0, 4096)) {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{static_cast<int>(listener_.native()), POLLIN, 0};
                if (::poll(&entry, 1, 50) != 1) continue;
                held_.push_back(net::accept_connection(listener_));
                ++reached_;
            }
        });
    }
    ~HoldingService() { stop(); }

    int port() const { return net::local_port(listener_); }
    int reached() const noexcept { return reached_; }
    // Stops accepting; what was accepted is the caller's from then on.
    std::vector<net::Accepted>& stop() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        return held_;
    }

   private:
    net::Socket listener_;
    std::vector<net::Accepted> held_;
    std::atomic<int> reached_{0};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

TEST_F(SourceAddressBinary, EachClientAddressHasAPortRangeOfItsOwn) {
    // 1,000 ephemeral ports and 1,500 connections held open at once through one bridged
    // port, 500 from each of three clients: from one shared source address a third of
    // them could connect. And 600 more from the first client through a second port: its
    // 1,100 connections share one source address, which works only while the port is
    // chosen at the connect (free for that destination) rather than at the bind.
    constexpr int per_client = 500;
    constexpr int total = 3 * per_client;
    constexpr int second = 600;
    constexpr rlim_t descriptors = 2 * (total + second) + 100;
    if (!raise_descriptor_limit(descriptors)) GTEST_SKIP() << "needs " << descriptors << " descriptors";
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40999\n";
        range.close();
        ASSERT_TRUE(range) << "cannot narrow this namespace's ip_local_port_range";
    }
    ASSERT_EQ(trimmed(test::read_file("/proc/sys/net/ipv4/ip_local_port_range")), "40000\t40999");

    HoldingService service;
    HoldingService other;
    start_server();
    wait_bridged(service.port());
    wait_bridged(other.port());
    // wait_bridged's probes reached the services too.
    ASSERT_TRUE(test::wait_until([&] { return service.reached() >= 1 && other.reached() >= 1; }, 5s));
    std::vector<net::Socket> clients;
    for (int i = 0; i < per_client; ++i) {
        for (const char* client : clients_) clients.push_back(net::connect_ipv6_host(client, service.port()));
    }
    for (int i = 0; i < second; ++i) clients.push_back(net::connect_ipv6_host(clients_[0], other.port()));
    bool all_reached =
        test::wait_until([&] { return service.reached() >= total + 1 && other.reached() >= second + 1; }, 20s);
    std::vector<net::Accepted>& held = service.stop();
    std::vector<net::Accepted>& held_other = other.stop();
    ASSERT_TRUE(all_reached) << held.size() << " of " << total + 1 << " and " << held_other.size() << " of "
                             << second + 1 << " reached the services\n"
                             << test::summarize(records());
    EXPECT_EQ(
        test::count_records(records(), "ERROR", "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL)),
        0);

    // Every pair relays: a byte from each of the services' connections reaches its client.
    std::map<std::string, int> by_source;
    for (std::vector<net::Accepted>* connections : {&held, &held_other}) {
        for (net::Accepted& accepted : *connections) {
            ++by_source[peer_of(accepted.connection)];
            net::send_all(accepted.connection, "x", 1);
        }
    }
    int answered = 0;
    for (net::Socket& client : clients) answered += test::receive(client, 1, 5s).head == "x";
    EXPECT_EQ(answered, static_cast<int>(clients.size()));
    std::map<std::string, int> expected{{"127.0.0.1", 2},  // the probes from ::1
                                        {source_address_of(clients_[0]), per_client + second},
                                        {source_address_of(clients_[1]), per_client},
                                        {source_address_of(clients_[2]), per_client}};
    EXPECT_EQ(by_source, expected);
    stop_server();
}

// redis-server's full path, or empty when it is not installed.
std::string redis_server_path() {
    for (const char* directory : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        std::string path = std::string(directory) + "/redis-server";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// One reply line of redis, up to its CR LF.
std::string redis_reply(const net::Socket& connection, const std::string& command) {
    std::string request = command + "\r\n";
    net::send_all(connection, request.data(), request.size());
    std::string reply;
    char byte;
    while (reply.size() < 512 && net::receive_some(connection, &byte, 1) == 1) {
        if (byte == '\n') break;
        reply += byte;
    }
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    return reply;
}

TEST_F(SourceAddressBinary, RedisInProtectedModeDeniesBridgedClientsAndServesThisHost) {
    std::string redis = redis_server_path();
    if (redis.empty()) {
        if (std::getenv("CI")) FAIL() << "redis-server is missing: tests/ci/10-build.sh installs it";
        GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    }
    // A free port, found by a listener that goes again at once.
    int port = net::local_port(net::open_listener(Family::ipv4, "127.0.0.1", 0, 1));
    // Protected mode on (its default) and no password: only this host may use it.
    test::TempDir redis_dir;
    test::Process service(redis,
                          {"--port", p(port), "--bind", "0.0.0.0", "--protected-mode", "yes", "--save", "",
                           "--appendonly", "no", "--dir", redis_dir.path().string(), "--daemonize", "no"},
                          test::ProcessOptions{redis_dir.path(), std::nullopt});
    ASSERT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", port, 10s));
    start_server();
    wait_bridged(port);

    struct Row {
        const char* client;
        const char* reply_starts;
    };
    for (const Row& row : {Row{"::1", "+PONG"}, Row{"fd00::1", "-DENIED"}, Row{"fd00::2", "-DENIED"}}) {
        net::Socket client = net::connect_ipv6_host(row.client, port);
        std::string reply = redis_reply(client, "PING");
        EXPECT_EQ(reply.rfind(row.reply_starts, 0), 0u) << row.client << ": " << reply;
    }
    stop_server();
}

}  // namespace
}  // namespace tarvex
