// The real tarvexserver, black-box, in a private network namespace whose loopback
// interface also carries addresses of three /64s of fd00::/16: what a service on
// 127.0.0.1 sees of each bridged IPv6 client. A client from ::1 is this host and comes
// from 127.0.0.1; every other /64 comes from an address of its own in the source pool
// (240.0.0.0/4, whose route the server, root here, adds at start), the one that
// `tarvexserver --source-address` names, in every connection and every run. Without the
// pool, clients come from 127.a.b.c, or from 127.0.0.1 where loopback has no other
// address, and the start says so once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/os/system.h"
#include "server/server_options.h"
#include "server/source_address.h"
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

std::uint32_t ipv4_value(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
    return ntohl(address.s_addr);
}

bool in_range(std::uint32_t value, std::uint32_t network, int length) {
    return (value >> (32 - length)) == (network >> (32 - length));
}

// An address of 240.0.0.0/4 but 255.255.255.255, and none that a rule takes for this host
// or its networks: not loopback (what is_loopback checks test), not a private range,
// not carrier-grade NAT, not link-local.
bool is_pool_address(const std::string& text) {
    std::uint32_t value = ipv4_value(text);
    for (auto [network, length] : {std::pair{0x7F000000u, 8},
                                   {0x0A000000u, 8},
                                   {0xAC100000u, 12},
                                   {0xC0A80000u, 16},
                                   {0x64400000u, 10},
                                   {0xA9FE0000u, 16}}) {
        if (in_range(value, network, length)) return false;
    }
    return in_range(value, 0xF0000000u, 4) && value != 0xFFFFFFFFu;
}

// 127.1.0.0-127.255.255.254: loopback, outside 127.0.0.0/16, not the broadcast address.
bool is_own_loopback_address(const std::string& text) {
    std::uint32_t value = ipv4_value(text);
    return value >= 0x7F010000 && value <= 0x7FFFFFFE;
}

// The loopback address that stands for a client where the pool cannot be had.
std::string loopback_source_of(const std::string& client) {
    std::string source = *source_address_text(client, SourceMapping::loopback_range());
    EXPECT_TRUE(is_own_loopback_address(source)) << client << " -> " << source;
    return source;
}

// Runs `command` through the shell; true when it ended with 0.
bool run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

bool has_pool_route() {
    return sys::run_command_output("ip route show table local 240.0.0.0/4").find("local 240.0.0.0/4 dev lo") !=
           std::string::npos;
}

const char* const setpriv = "/usr/bin/setpriv";
// Runs the server without CAP_NET_ADMIN: it may not add the pool's route.
const std::vector<std::string> without_net_admin = {"--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"};

class SourceAddressBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        for (const char* client : {clients_[0], clients_[1], clients_[2], neighbour_}) {
            std::string added = test::add_loopback_address(client);
            ASSERT_TRUE(added.empty()) << added;
        }
    }

    // Unprivileged: without CAP_NET_ADMIN (through setpriv).
    // `server_options`: its command line.
    void start_server(bool unprivileged = false, const std::vector<std::string>& server_options = {}) {
        test::ProcessOptions options{dir_.path(), std::nullopt};
        std::vector<std::string> arguments = unprivileged ? without_net_admin : std::vector<std::string>{};
        arguments.push_back(TARVEX_SERVER_BINARY);
        arguments.insert(arguments.end(), server_options.begin(), server_options.end());
        std::string program = arguments.front();
        if (unprivileged) {
            program = setpriv;
        } else {
            arguments.erase(arguments.begin());
        }
        server_ = std::make_unique<test::Process>(program, arguments, options);
    }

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

    // Clients of three /64s, and another address of the first /64.
    const char* clients_[3] = {"fd00:0:0:1::1", "fd00:0:0:2::1", "fd00:0:0:3::1"};
    const char* neighbour_ = "fd00:0:0:1::2";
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
        {clients_[0], source_address_of(clients_[0])},
        {clients_[1], source_address_of(clients_[1])},
        {neighbour_, source_address_of(clients_[0])},  // one /64 is one client
    };
    EXPECT_TRUE(is_pool_address(rows[1].source)) << rows[1].source;
    EXPECT_TRUE(is_pool_address(rows[2].source)) << rows[2].source;
    EXPECT_NE(rows[1].source, rows[2].source);
    EXPECT_EQ(source_address_of(neighbour_), rows[1].source);
    ASSERT_FALSE(has_pool_route()) << "a new namespace has no pool";

    std::uint64_t seed = 40;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        start_server();
        wait_bridged(port);
        EXPECT_TRUE(has_pool_route()) << "the server, root here, adds the pool's route";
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
        EXPECT_FALSE(has_pool_route()) << "the server deletes the route it added when it ends";
    }
    EXPECT_EQ(
        test::count_records(records(), "ERROR", "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL)),
        0);
    for (const test::Record& record : records())
        EXPECT_EQ(record.message.rfind("no source pool", 0), std::string::npos);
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

// A source address that cannot be bound once the server runs (its range's route taken
// away behind its back) fails the connect, and the log names the address: from the pool,
// and from 127.0.0.0/8 where the server had no pool.
TEST_F(SourceAddressBinary, RefusedSourceAddressIsAFailedConnectThatClosesTheClient) {
    struct Row {
        const char* name;
        bool unprivileged;     // the server has no pool then
        const char* withdraw;  // the route taken away once it runs
        const char* put_back;  // and put back after
        std::string source;    // what clients_[1] would come from
    };
    const Row rows[] = {
        {"from the pool", false, "ip route del local 240.0.0.0/4 dev lo table local", "true",
         source_address_of(clients_[1])},
        {"from 127.0.0.0/8", true, "ip route del local 127.0.0.0/8 dev lo table local",
         "ip route add local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1",
         loopback_source_of(clients_[1])},
    };
    test::Service service(Family::ipv4, "0.0.0.0", 0, report_peer_then_echo());
    int port = service.port();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.unprivileged && !std::filesystem::exists(setpriv)) GTEST_SKIP() << "no setpriv";
        start_server(row.unprivileged);
        wait_bridged(port);
        ASSERT_TRUE(run(row.withdraw)) << row.withdraw;

        int refusals = test::count_records(records(), "ERROR",
                                           "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL));
        net::Socket refused = net::connect_ipv6_host(clients_[1], port);
        EXPECT_TRUE(test::receive_to_end(refused, 5s).ended()) << "the client's connection was kept";
        EXPECT_TRUE(test::wait_for_record(
            log_, "ERROR", "failed to connect to local ipv4 socket. errno is " + p(EADDRNOTAVAIL), 5s, refusals + 1))
            << test::summarize(records());
        EXPECT_TRUE(test::wait_for_record(
            log_, "ERROR",
            "cannot bind the source address " + row.source + " of a bridged client. errno is " + p(EADDRNOTAVAIL), 5s))
            << test::summarize(records());
        // This host itself needs no address of its own and is still served.
        net::Socket local = net::connect_ipv6_host("::1", port);
        EXPECT_EQ(trimmed(test::receive(local, peer_field, 5s).head), "127.0.0.1");
        EXPECT_TRUE(test::round_trip(local, "still served"));
        stop_server();
        ASSERT_TRUE(run(row.put_back)) << row.put_back;
    }
}

// Where the pool cannot be had the server says so in one record at start, and --plan
// says where clients will come from: 127.a.b.c, or 127.0.0.1 when loopback has no other
// address (rather than failing every client). A pool whose route an operator made serves
// an unprivileged server, and is left as it was.
TEST_F(SourceAddressBinary, EachStartSaysWhereClientsComeFrom) {
    if (!std::filesystem::exists(setpriv)) GTEST_SKIP() << "no setpriv to drop CAP_NET_ADMIN with";
    const std::string no_route = "no route local 240.0.0.0/4 dev lo";
    const std::string enable = "enable the pool with: ip route add local 240.0.0.0/4 dev lo src 127.0.0.1";
    const std::string loopback_range = "127.1.0.0-127.255.255.254";
    struct Row {
        const char* name;
        std::vector<std::string> set_up, tear_down;  // ip commands
        bool unprivileged;
        std::vector<std::string> options;  // the server's
        std::string plan_columns;          // the first three of the plan's source line
        std::string record;                // the INFO record; empty: none
        enum { pool, loopback, this_host } sources;
        std::string route_error = {};  // the ERROR record naming a pool route without src; empty: none
    };
    const std::string lost_replies =
        "source pool 240.0.0.0/4: the route local 240.0.0.0/4 dev lo table local has no src, so UDP services on "
        "0.0.0.0 answer bridged clients from the pool and their replies are lost; mend it with: ip route replace "
        "local 240.0.0.0/4 dev lo src 127.0.0.1";
    const Row rows[] = {
        {"root, no route: the server adds it", {}, {}, false, {}, "source 240.0.0.0/4 pool", "", Row::pool},
        {"root, a pool of the operator's naming",
         {},
         {},
         false,
         {"--source-pool", "198.18.0.0/15"},
         "source 198.18.0.0/15 pool",
         "",
         Row::pool},
        {"unprivileged, a route of the operator's",
         {"ip route add local 240.0.0.0/4 dev lo src 127.0.0.1"},
         {"ip route del local 240.0.0.0/4 dev lo"},
         true,
         {},
         "source 240.0.0.0/4 pool",
         "",
         Row::pool},
        {"unprivileged, a route of the operator's without src",
         {"ip route add local 240.0.0.0/4 dev lo"},
         {"ip route del local 240.0.0.0/4 dev lo"},
         true,
         {},
         "source 240.0.0.0/4 pool",
         "",
         Row::pool,
         lost_replies},
        {"root, a route of the operator's without src: named, not replaced",
         {"ip route add local 240.0.0.0/4 dev lo"},
         {"ip route del local 240.0.0.0/4 dev lo"},
         false,
         {},
         "source 240.0.0.0/4 pool",
         "",
         Row::pool,
         lost_replies},
        {"unprivileged, no route",
         {},
         {},
         true,
         {},
         "source " + loopback_range + " loopback",
         "no source pool 240.0.0.0/4: " + no_route + " - bridged clients come from " + loopback_range + "; " + enable,
         Row::loopback},
        {"root, an address of the host inside the pool",
         {"ip address add 240.1.2.3/32 dev lo"},
         {"ip address del 240.1.2.3/32 dev lo"},
         false,
         {},
         "source " + loopback_range + " loopback",
         "no source pool 240.0.0.0/4: the route local 240.1.2.3/32 dev lo table local lies inside it - bridged "
         "clients come from " +
             loopback_range + "; free the pool or name another with: tarvexserver --source-pool PREFIX",
         Row::loopback},
        {"unprivileged, no route, lo with 127.0.0.1/32 alone",
         {"ip route del local 127.0.0.0/8 dev lo table local"},
         {"ip route add local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1"},
         true,
         {},
         "source 127.0.0.1 this-host",
         "no source pool 240.0.0.0/4 (" + no_route +
             ") and loopback has no address but 127.0.0.1 (no route local 127.0.0.0/8 dev lo) - every bridged "
             "client comes from 127.0.0.1, as this host does; " +
             enable,
         Row::this_host},
    };
    test::Service service(Family::ipv4, "0.0.0.0", 0, report_peer_then_echo());
    int port = service.port();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& command : row.set_up) ASSERT_TRUE(run(command)) << command;
        std::string options;
        for (const std::string& option : row.options) options += option + " ";
        std::string plan = sys::run_command_output(
            (row.unprivileged ? std::string(setpriv) + " --inh-caps=-net_admin --bounding-set=-net_admin -- "
                              : std::string()) +
            TARVEX_SERVER_BINARY + " " + options + "--plan");
        std::istringstream last(plan.substr(plan.rfind("\nsource ") + 1));
        std::string source, range, kind;
        last >> source >> range >> kind;
        EXPECT_EQ(source + " " + range + " " + kind, row.plan_columns) << plan;

        std::size_t before = records().size();
        start_server(row.unprivileged, row.options);
        wait_bridged(port);
        SourceMapping pool =
            SourceMapping::from_pool(row.options.empty() ? default_source_pool : *parse_ipv4_prefix(row.options[1]));
        for (const char* client : {"::1", clients_[0], clients_[1]}) {
            std::string expected = client == std::string("::1") || row.sources == Row::this_host ? "127.0.0.1"
                                   : row.sources == Row::pool ? *source_address_text(client, pool)
                                                              : loopback_source_of(client);
            net::Socket connection = net::connect_ipv6_host(client, port);
            EXPECT_EQ(trimmed(test::receive(connection, peer_field, 5s).head), expected) << client;
            EXPECT_TRUE(test::round_trip(connection, "served"));
        }
        stop_server();
        std::vector<test::Record> started = records();
        started.erase(started.begin(), started.begin() + static_cast<long>(before));
        int pool_records = 0;
        for (const test::Record& record : started) pool_records += record.message.rfind("no source pool", 0) == 0;
        EXPECT_EQ(pool_records, row.record.empty() ? 0 : 1) << test::summarize(started);
        if (!row.record.empty()) {
            EXPECT_EQ(test::count_records(started, "INFO", row.record), 1) << test::summarize(started);
        }
        int route_records = 0;
        for (const test::Record& record : started) route_records += record.message.rfind("source pool ", 0) == 0;
        EXPECT_EQ(route_records, row.route_error.empty() ? 0 : 1) << test::summarize(started);
        if (!row.route_error.empty()) {
            EXPECT_EQ(test::count_records(started, "ERROR", row.route_error), 1) << test::summarize(started);
            EXPECT_EQ(sys::run_command_output("ip route show table local 240.0.0.0/4").find("src"), std::string::npos)
                << "the operator's route was changed";
        }
        for (const std::string& command : row.tear_down) ASSERT_TRUE(run(command)) << command;
        EXPECT_FALSE(has_pool_route()) << "a route of the server's or the operator's is left";
    }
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

// What --source-address takes: the client addresses a bridge can see, and nothing else,
// with a line that says why and status 2 (each refused argument its own line; the others
// are still printed).
TEST(SourceAddressArguments, TextTheBridgeCannotSeeIsRefusedWithStatus2) {
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    };
    const std::string pool_of_1 = *source_address_text("fd00::1", SourceMapping::from_pool(default_source_pool));
    const Row rows[] = {
        {{"fd00::1", "[fe80::1%lo]"},
         0,
         "fd00::1 " + pool_of_1 + "\n[fe80::1%lo] " +
             *source_address_text("fe80::1", SourceMapping::from_pool(default_source_pool)) + "\n",
         ""},
        {{"fe80::1%x]"}, 2, "", "tarvexserver: --source-address fe80::1%x]: unbalanced brackets\n"},
        {{"[fd00::1"}, 2, "", "tarvexserver: --source-address [fd00::1: unbalanced brackets\n"},
        {{"::1%"}, 2, "", "tarvexserver: --source-address ::1%: a '%' with no zone after it\n"},
        {{"2001:db8::1%nosuch"},
         2,
         "",
         "tarvexserver: --source-address 2001:db8::1%nosuch: zone nosuch is no interface of this host\n"},
        {{"::ffff:192.0.2.1"},
         2,
         "",
         "tarvexserver: --source-address ::ffff:192.0.2.1: an IPv4-mapped address, which never comes through an "
         "IPv6-only bridge\n"},
        {{"fd00::1", "localhost"},
         2,
         "fd00::1 " + pool_of_1 + "\n",
         "tarvexserver: --source-address localhost: not an IPv6 address\n"},
        {{"--source-pool", "198.18.0.0/15", "--source-address", "fd00::1"},
         0,
         "fd00::1 " + *source_address_text("fd00::1", SourceMapping::from_pool({{198, 18, 0, 0}, 15})) + "\n",
         ""},
        {{"--source-pool", "10.0.0.0/8", "--source-address", "fd00::1"},
         2,
         "",
         "tarvexserver: --source-pool 10.0.0.0/8 is no source pool: it overlaps 10.0.0.0/8, a private range\n" +
             std::string(server_usage_lines)},
        {{"--source-pool", "240.0.0.1/4", "--plan"},
         2,
         "",
         "tarvexserver: malformed value for --source-pool: 240.0.0.1/4\n" + std::string(server_usage_lines)},
    };
    test::TempDir dir;
    for (const Row& row : rows) {
        std::vector<std::string> arguments = row.arguments;
        if (arguments.front() != "--source-pool") arguments.insert(arguments.begin(), "--source-address");
        test::Process command(TARVEX_SERVER_BINARY, arguments, test::ProcessOptions{dir.path(), std::nullopt});
        EXPECT_EQ(command.wait_for_exit(10s), row.status) << row.arguments.front();
        EXPECT_EQ(test::read_file(command.stdout_path()), row.out) << row.arguments.front();
        EXPECT_EQ(test::read_file(command.stderr_path()), row.err) << row.arguments.front();
    }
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
    for (const Row& row : {Row{"::1", "+PONG"}, Row{clients_[0], "-DENIED"}, Row{clients_[1], "-DENIED"}}) {
        net::Socket client = net::connect_ipv6_host(row.client, port);
        std::string reply = redis_reply(client, "PING");
        EXPECT_EQ(reply.rfind(row.reply_starts, 0), 0u) << row.client << ": " << reply;
    }
    stop_server();
}

// One reply of an SMTP server, its continuation lines left out: "250 2.1.5 Ok". Empty
// when none came within 10 s.
std::string smtp_reply(const net::Socket& connection) {
    double deadline = sys::monotonic_seconds() + 10;
    std::string line;
    for (;;) {
        pollfd entry{static_cast<int>(connection.native()), POLLIN, 0};
        int left = static_cast<int>((deadline - sys::monotonic_seconds()) * 1000);
        if (left <= 0 || ::poll(&entry, 1, left) != 1) return {};
        char byte;
        if (net::receive_some(connection, &byte, 1) != 1) return {};
        if (byte != '\n') {
            line += byte;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 4 || line[3] != '-') return line;
        line.clear();
    }
}

std::string smtp_command(const net::Socket& connection, const std::string& command) {
    std::string request = command + "\r\n";
    net::send_all(connection, request.data(), request.size());
    return smtp_reply(connection);
}

// A real Postfix (Debian's package) on 0.0.0.0:port, run from a configuration directory
// of its own with Debian's default mynetworks, IPv4 only, relaying for nobody else.
class Postfix {
   public:
    explicit Postfix(int port) {
        std::filesystem::path conf = dir_ / "conf";
        for (const char* sub : {"conf", "queue", "data"}) std::filesystem::create_directory(dir_ / sub);
        std::filesystem::permissions(dir_.path(),
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
        if (const passwd* user = ::getpwnam("postfix")) {
            EXPECT_EQ(::chown((dir_ / "data").c_str(), user->pw_uid, user->pw_gid), 0);
        }
        std::ofstream(conf / "main.cf") << "compatibility_level = 3.6\n"
                                        << "queue_directory = " << (dir_ / "queue").string() << "\n"
                                        << "data_directory = " << (dir_ / "data").string() << "\n"
                                        << "myhostname = tarvex-test.invalid\n"
                                        << "mydestination = $myhostname, localhost\n"
                                        << "inet_interfaces = all\n"
                                        << "inet_protocols = ipv4\n"
                                        << "mynetworks = 127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128\n"
                                        << "alias_maps =\n"
                                        << "alias_database =\n"
                                        << "local_recipient_maps =\n"
                                        << "smtpd_tls_security_level = none\n"
                                        << "maillog_file = /dev/stdout\n";
        std::ofstream(conf / "master.cf") << port << " inet n - n - - smtpd\n"
                                          << "postlog unix-dgram n - n - 1 postlogd\n"
                                          << "proxymap unix - - n - - proxymap\n"
                                          << "rewrite unix - - n - - trivial-rewrite\n"
                                          << "anvil unix - - n - 1 anvil\n"
                                          << "cleanup unix n - n - 0 cleanup\n";
        process_ = std::make_unique<test::Process>("/usr/sbin/postfix",
                                                   std::vector<std::string>{"-c", conf.string(), "start-fg"},
                                                   test::ProcessOptions{dir_.path(), std::nullopt});
    }
    // `postfix stop` ends the master at once (start-fg's script does not pass SIGTERM on).
    ~Postfix() {
        std::system(("/usr/sbin/postfix -c " + (dir_ / "conf").string() + " stop >/dev/null 2>&1").c_str());
        if (!process_->wait_for_exit(10s)) process_->terminate();
    }
    std::string log() { return test::read_file(process_->stdout_path()); }

   private:
    test::TempDir dir_;
    std::unique_ptr<test::Process> process_;
};

// Postfix relays for 127.0.0.0/8 by default: a bridged client must be denied as a
// remote IPv4 client is, or the bridge makes an open relay of it.
TEST_F(SourceAddressBinary, PostfixRelaysForThisHostAndDeniesBridgedClients) {
    if (::access("/usr/sbin/postfix", X_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "postfix is missing: tests/ci/10-build.sh installs it";
        GTEST_SKIP() << "postfix is not installed (Debian package postfix)";
    }
    ASSERT_TRUE(run("ip address add 192.0.2.10/32 dev lo")) << "cannot add an IPv4 address of another host";
    int port = net::local_port(net::open_listener(Family::ipv4, "127.0.0.1", 0, 1));
    Postfix postfix(port);
    ASSERT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", port, 10s)) << postfix.log();
    start_server();
    wait_bridged(port);

    struct Row {
        const char* name;
        std::function<net::Socket()> connect;
        const char* rcpt_reply_starts;
    };
    const Row rows[] = {
        {"127.0.0.1 directly", [&] { return net::connect_ipv4("127.0.0.1", port); }, "250 "},
        {"::1 through the bridge", [&] { return net::connect_ipv6_host("::1", port); }, "250 "},
        {"a remote IPv4 client directly", [&] { return net::connect_ipv4("192.0.2.10", port); },
         "454 4.7.1 <someone@example.org>: Relay access denied"},
        {"a remote IPv6 client through the bridge", [&] { return net::connect_ipv6_host(clients_[0], port); },
         "454 4.7.1 <someone@example.org>: Relay access denied"},
        {"another remote IPv6 client", [&] { return net::connect_ipv6_host(clients_[1], port); },
         "454 4.7.1 <someone@example.org>: Relay access denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        net::Socket client = row.connect();
        EXPECT_EQ(smtp_reply(client).rfind("220 ", 0), 0u) << postfix.log();
        EXPECT_EQ(smtp_command(client, "EHLO client.example").rfind("250 ", 0), 0u);
        EXPECT_EQ(smtp_command(client, "MAIL FROM:<sender@example.net>").rfind("250 ", 0), 0u);
        std::string reply = smtp_command(client, "RCPT TO:<someone@example.org>");
        EXPECT_EQ(reply.rfind(row.rcpt_reply_starts, 0), 0u) << reply << "\n" << postfix.log();
        smtp_command(client, "QUIT");
    }
    // Postfix saw the bridged clients at their pool addresses.
    std::string log = postfix.log();
    for (const char* client : {clients_[0], clients_[1]}) {
        EXPECT_NE(log.find("[" + source_address_of(client) + "]"), std::string::npos) << log;
    }
    stop_server();
}

}  // namespace
}  // namespace tarvex
