// Both programs, black-box, on the way a connection is set up: an outbound connect or a
// name lookup that waits, a burst of connections opened at once, and descriptors
// running out between the accept and the outbound socket. Each test process has its
// own network namespace, so the packet filter rules, kernel settings, listeners and
// name server there are the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "common/os/system.h"
#include "tests/posix/blackbox.h"
#include "tests/support/kernel_posix.h"
#include "tests/support/name_server_posix.h"
#include "tests/support/syn_drop_posix.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::Record;
using Clock = std::chrono::steady_clock;

// Round trips an established pair must complete while a new connection is held up.
// A loop that waits on the new connection completes none.
constexpr int round_trips_while_pending = 20;
// Nothing else listens in the private namespace, so fixed local ports are free.
constexpr int local_port = 18100;

using test::p;

// --- The namespace's kernel ---------------------------------------------------------

using test::held_connections;
using test::KernelSetting;
using test::listen_overflows;
using test::NameServer;
using test::SynDrop;

// Lets this process open as many descriptors as its hard limit allows: a burst holds
// both ends of every connection here.
void raise_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// --- Connections opened without waiting -----------------------------------------------

int fd_of(const net::Socket& socket) {
    return static_cast<int>(socket.native());
}

// Starts connecting a new socket to a numeric address; the connect goes on in the kernel.
net::Socket start_connect(Family family, const std::string& address, int port) {
    sockaddr_storage target{};
    socklen_t length = 0;
    if (family == Family::ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(target);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        length = sizeof v4;
    }
    int fd = ::socket(family == Family::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError("socket", errno);
    net::Socket socket(static_cast<net::Socket::native_type>(fd));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 && errno != EINPROGRESS) {
        throw SystemError("connect " + address + ":" + p(port), errno);
    }
    return socket;
}

enum class ConnectState { pending, connected, failed };

ConnectState connect_state(const net::Socket& socket) {
    pollfd entry{fd_of(socket), POLLOUT, 0};
    if (::poll(&entry, 1, 0) == 0) return ConnectState::pending;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? ConnectState::connected : ConnectState::failed;
}

// Waits until every connect has completed or failed, or `timeout` passes; returns how
// many connected. The sockets wait again in their calls afterwards.
int wait_connected(const std::vector<net::Socket>& connections, test::Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<pollfd> waiting;
    for (const net::Socket& connection : connections) waiting.push_back({fd_of(connection), POLLOUT, 0});
    while (!waiting.empty() && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<test::Milliseconds>(deadline - Clock::now());
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(left.count(), 1))) < 0) break;
        std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
        for (pollfd& entry : waiting) entry.revents = 0;
    }
    int connected = 0;
    for (const net::Socket& connection : connections) {
        if (connect_state(connection) == ConnectState::connected) ++connected;
        ::fcntl(fd_of(connection), F_SETFL, ::fcntl(fd_of(connection), F_GETFL) & ~O_NONBLOCK);
    }
    return connected;
}

// Connects to a listener that never accepts until its accept queue is full: the kernel
// then drops every further SYN to it, counting each in ListenOverflows. Returns the
// connections that fill the queue.
std::vector<net::Socket> fill_accept_queue(int port) {
    std::vector<net::Socket> queued;
    for (int attempt = 0; attempt < 16; ++attempt) {
        long long before = listen_overflows();
        net::Socket connection = start_connect(Family::ipv4, "127.0.0.1", port);
        bool full = false;
        test::wait_until(
            [&] {
                full = listen_overflows() > before;
                return full || connect_state(connection) != ConnectState::pending;
            },
            5s);
        if (full) return queued;
        if (connect_state(connection) != ConnectState::connected) break;
        queued.push_back(std::move(connection));
    }
    ADD_FAILURE() << "the accept queue of port " << port << " did not fill";
    return queued;
}

// --- An established pair kept busy --------------------------------------------------

// Round trips on an established pair, one after another, while a new connection is
// held up. `still_pending` is asked after each one, so a round trip counts only when it
// came back before the new connection was done with.
class RoundTrips {
   public:
    explicit RoundTrips(const net::Socket& established) : established_(established) {}

    int count_while(const std::function<bool()>& still_pending, test::Milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        int completed = 0;
        while (completed < round_trips_while_pending && outstanding_.empty()) {
            std::string text = "tick " + std::to_string(sent_++);
            net::send_all(established_, text.data(), text.size());
            auto left = std::chrono::duration_cast<test::Milliseconds>(deadline - Clock::now());
            test::Received back = test::receive(established_, text.size(), std::max(left, 1ms));
            if (back.head != text) {
                outstanding_ = text.substr(std::min(back.head.size(), text.size()));
                break;
            }
            if (!still_pending()) break;
            ++completed;
        }
        return completed;
    }

    // The pair still relays: what was left on the way comes, then one more round trip.
    bool still_relays() {
        if (!outstanding_.empty()) {
            test::Received late = test::receive(established_, outstanding_.size(), 15s);
            if (late.head != outstanding_) return false;
            outstanding_.clear();
        }
        return test::round_trip(established_, "still relaying");
    }

   private:
    const net::Socket& established_;
    int sent_ = 0;
    std::string outstanding_;  // the rest of a round trip that had not come back in time
};

int count_errors(const std::vector<Record>& records, std::string_view prefix = {}) {
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const Record& record) {
        return record.level == "ERROR" && record.message.rfind(prefix, 0) == 0;
    }));
}

// With descriptors exhausted at odd parity (the accept takes the last descriptor, so the
// outbound socket cannot be had), a program that is still offered connections for a
// few seconds writes about one error record a second, not one per connection, and
// serves again once descriptors are free. `start` starts the program with a descriptor
// limit and waits until it takes connections on `host` (numeric) and `port`.
// `places` is where descriptors run out each second: the server's outbound socket
// alone; the client's lookup (which needs one, before the outbound socket is made) and
// the accept after it, each about once a second. `waiting_record`: where the program
// keeps the connection that found no outbound socket waiting for one (the server, whose
// connect needs no lookup), the start of the record that says so; that connection is
// then served once descriptors return. Else (the client) it is closed.
void expect_odd_parity_exhaustion_paced(const std::function<std::unique_ptr<test::Process>(int)>& start,
                                        const std::filesystem::path& log, Family family, const std::string& host,
                                        int port, int places, std::string_view waiting_record = {}) {
    bool odd_parity_seen = false;
    for (int limit : {24, 25}) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        std::filesystem::remove(log);
        std::unique_ptr<test::Process> program = start(limit);
        if (testing::Test::HasFatalFailure()) return;
        test::Exhaustion exhausted = test::exhaust_descriptors(family, host, port, 64);
        ASSERT_NE(exhausted.refusal, test::Refusal::none) << "descriptors never ran out";
        bool waits = !waiting_record.empty();
        if (waits) {
            EXPECT_NE(exhausted.refusal, test::Refusal::ended) << "closed for want of an outbound socket\n"
                                                               << test::summarize(test::read_records(log));
            // The accept itself failed, unless the record of a connection waiting is there.
            if (count_errors(test::read_records(log), waiting_record) == 0) continue;
        } else {
            if (exhausted.refusal != test::Refusal::ended) continue;  // the accept itself failed
            exhausted.refused.close();
        }
        odd_parity_seen = true;

        int errors_before = count_errors(test::read_records(log));
        EXPECT_GE(errors_before, 1) << "the connection without an outbound socket was not reported";
        // Each connection offered either ends at once (accepted, then closed for want of
        // an outbound socket) or waits in the backlog while the program holds off.
        auto started = Clock::now();
        int offered = 0;
        while (Clock::now() - started < 2500ms && offered < 1000) {
            std::vector<net::Socket> attempt;
            attempt.push_back(start_connect(family, host, port));
            if (wait_connected(attempt, 1s) == 1) test::receive_to_end(attempt[0], 100ms);
            ++offered;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::vector<Record> records = test::read_records(log);
        int errors = count_errors(records) - errors_before;
        EXPECT_LE(errors, places * (static_cast<int>(std::floor(seconds)) + 2))
            << errors << " error records while " << offered << " connections were offered in " << seconds
            << " s; the last:\n"
            << (records.empty() ? "" : records.back().message + "\n" + test::trace_text(records.back()));
        EXPECT_TRUE(program->running());

        // Descriptors come back: the program serves again, first the connection that waited.
        std::string waited_ping = "ping " + std::to_string(exhausted.held.size());
        exhausted.held.clear();
        if (waits) {
            EXPECT_EQ(test::receive(exhausted.refused, waited_ping.size(), 5000ms).head, waited_ping)
                << "the connection that waited for an outbound socket was not served\n"
                << test::summarize(test::read_records(log));
        }
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::vector<net::Socket> again;
                again.push_back(start_connect(family, host, port));
                return wait_connected(again, 2s) == 1 && test::round_trip(again[0], "served again", 2s);
            },
            15s))
            << "not served again once descriptors came back\n"
            << test::summarize(test::read_records(log));
        EXPECT_TRUE(program->running());
        program->interrupt();
        program->wait_for_exit(5s);
    }
    EXPECT_TRUE(odd_parity_seen) << "neither limit left the accept the last descriptor";
}

// Opens `count` connections at once and waits for all, then proves each with a round
// trip; no handshake may have been dropped on the way (neither at the program's
// listener nor at the service behind it).
void expect_burst_served(Family family, const std::string& host, int port, int count) {
    long long overflows_before = listen_overflows();
    auto deadline = Clock::now() + 15s;
    std::vector<net::Socket> connections;
    for (int i = 0; i < count; ++i) connections.push_back(start_connect(family, host, port));
    EXPECT_EQ(wait_connected(connections, 15s), count);
    for (int i = 0; i < count; ++i) {
        std::string text = "burst " + std::to_string(i);
        ::send(fd_of(connections[static_cast<std::size_t>(i)]), text.data(), text.size(), MSG_NOSIGNAL);
    }
    int served = 0;
    for (int i = 0; i < count; ++i) {
        std::string text = "burst " + std::to_string(i);
        auto left = std::chrono::duration_cast<test::Milliseconds>(deadline - Clock::now());
        if (test::receive(connections[static_cast<std::size_t>(i)], text.size(), std::max(left, 1ms)).head == text) {
            ++served;
        }
    }
    EXPECT_EQ(served, count);
    EXPECT_EQ(listen_overflows() - overflows_before, 0) << "handshakes dropped for a full accept queue";
}

// --- The server -------------------------------------------------------------------

// The lost first SYN, for either program: the program's connect to `service` loses its
// first SYN, while `established`, a pair through the same program, must keep relaying;
// once the retransmission gets through, the slow connection relays, its early bytes first.
void expect_lost_syn_holds_up_only_its_own(Family service_family, const test::Service& service,
                                           const net::Socket& established,
                                           const std::function<net::Socket()>& connect_through) {
    SynDrop drop(service_family, service.port());
    ASSERT_TRUE(drop.failure().empty()) << drop.failure();
    int accepted_before = service.accepted();
    net::Socket slow = connect_through();
    net::send_all(slow, "early bytes", 11);
    ASSERT_TRUE(test::wait_until([&] { return drop.seen(); }, 5s)) << "the program never connected to the service";

    RoundTrips trips(established);
    int completed = trips.count_while([&] { return service.accepted() == accepted_before; }, 2s);
    EXPECT_GE(completed, round_trips_while_pending)
        << "round trips of an established pair while the outbound connect waited for its SYN's retransmission";

    drop.lift();
    EXPECT_EQ(test::receive(slow, 11, 15s).head, "early bytes");
    EXPECT_TRUE(test::round_trip(slow, "slow, then relayed"));
    EXPECT_TRUE(trips.still_relays());
}

class ServerConnectionPath : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    std::unique_ptr<test::Process> start(const std::filesystem::path& dir,
                                         std::optional<int> descriptor_limit = std::nullopt) {
        return test::start_server(test::ProcessOptions{dir, descriptor_limit});
    }
    void start_server() { server_ = start(dir_.path()); }

    void wait_listed(int port) {
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + p(port), 10s))
            << test::summarize(records());
    }
    // Waits until the bridge for `port` relays; the probe connection is closed again.
    void wait_bridged(int port) {
        wait_listed(port);
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", port, 5s));
    }

    std::vector<Record> records() { return test::read_records(log_); }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    std::unique_ptr<test::Process> server_;
};

TEST_F(ServerConnectionPath, LostFirstSynHoldsUpOnlyItsOwnConnection) {
    test::Service steady(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service lossy(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    wait_bridged(steady.port());
    wait_bridged(lossy.port());
    net::Socket established = net::connect_ipv6_host("::1", steady.port());
    ASSERT_TRUE(test::round_trip(established, "established")) << test::summarize(records());

    ASSERT_NO_FATAL_FAILURE(expect_lost_syn_holds_up_only_its_own(
        Family::ipv4, lossy, established, [&] { return net::connect_ipv6_host("::1", lossy.port()); }));
    EXPECT_EQ(test::count_records(records(), "CRITICAL", "unhandled exception"), 0) << test::summarize(records());
}

TEST_F(ServerConnectionPath, ServiceWithFullAcceptQueueHoldsUpOnlyItsOwnConnection) {
    // One SYN retransmission before the connect fails: the failure comes in about 3 s.
    KernelSetting syn_retries("/proc/sys/net/ipv4/tcp_syn_retries", "1");
    ASSERT_TRUE(syn_retries.failure().empty()) << syn_retries.failure();
    net::Socket never_accepts = net::open_listener(Family::ipv4, "127.0.0.1", 0, 1);
    int full_port = net::local_port(never_accepts);
    test::Service steady(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server();
    wait_bridged(steady.port());
    wait_listed(full_port);
    std::vector<net::Socket> queued = fill_accept_queue(full_port);
    ASSERT_FALSE(queued.empty());
    net::Socket established = net::connect_ipv6_host("::1", steady.port());
    ASSERT_TRUE(test::round_trip(established, "established")) << test::summarize(records());

    long long overflows = listen_overflows();
    net::Socket slow = net::connect_ipv6_host("::1", full_port);
    ASSERT_TRUE(test::wait_until([&] { return listen_overflows() > overflows; }, 5s))
        << "the server never connected to the service";

    const std::string failure = "failed to connect to local ipv4 socket. errno is ";
    RoundTrips trips(established);
    int completed = trips.count_while([&] { return count_errors(records(), failure) == 0; }, 5s);
    EXPECT_GE(completed, round_trips_while_pending)
        << "round trips of an established pair while the outbound connect waited on a full accept queue";

    // The system's connect time-out ends the slow connection, reported with its error number.
    EXPECT_TRUE(test::wait_for_record(log_, "ERROR", failure + p(ETIMEDOUT), 15s)) << test::summarize(records());
    EXPECT_TRUE(test::receive_to_end(slow, 5s).ended());
    EXPECT_TRUE(trips.still_relays());
    EXPECT_EQ(count_errors(records()), 1) << test::summarize(records());
}

TEST_F(ServerConnectionPath, BurstOfConnectionsAllServedWithoutOverflow) {
    raise_descriptor_limit();
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo(), 4096);
    start_server();
    wait_bridged(service.port());
    expect_burst_served(Family::ipv6, "::1", service.port(), 300);
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(count_errors(records()), 0) << test::summarize(records());
}

// Thousands of connections that close at once: every pair ends, none is kept.
TEST_F(ServerConnectionPath, FloodOfShortConnectionsLeavesNoPairBehind) {
    raise_descriptor_limit();
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo(), 4096);
    start_server();
    wait_bridged(service.port());
    constexpr int threads = 20;
    constexpr int per_thread = 150;
    std::atomic<int> opened{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                try {
                    net::Socket connection = net::connect_ipv6_host("::1", service.port());
                    ++opened;
                } catch (const SystemError&) {
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(opened, threads * per_thread);
    EXPECT_TRUE(test::wait_until([] { return held_connections() == 0; }, 15s))
        << held_connections() << " connections still held after the flood";
    EXPECT_TRUE(test::wait_until([&] { return service.finished() == service.accepted(); }, 5s));
    EXPECT_TRUE(server_->running());
}

// A peer that half-closes and then resets, while the service says nothing: the reset
// alone ends the pair, and the server lets go of the service's connection.
TEST_F(ServerConnectionPath, ResetAfterHalfCloseEndsThePairWhileTheServiceIsSilent) {
    std::atomic<bool> got_end{false};
    std::atomic<bool> release{false};
    // A connection that sends a byte is a probe: it gets the byte back and is closed.
    // One that only half-closes is met with silence: neither a byte nor a close until
    // the test has looked.
    test::Service service(Family::ipv4, "127.0.0.1", 0, [&](net::Socket& connection) {
        char byte;
        if (net::receive_some(connection, &byte, 1) == 1) {
            net::send_all(connection, &byte, 1);
            connection.close();
            return;
        }
        got_end = true;
        test::wait_until([&] { return release.load(); }, 30s);
    });
    start_server();
    wait_listed(service.port());
    {
        net::Socket probe = test::connect_with_retry(Family::ipv6, "::1", service.port(), 5s);
        ASSERT_TRUE(test::round_trip(probe, "p")) << "the bridge does not relay";
    }
    ASSERT_TRUE(test::wait_until([] { return held_connections() == 0; }, 5s))
        << held_connections() << " connections still held after the probe";

    net::Socket client = net::connect_ipv6_host("::1", service.port());
    net::shutdown_send(client);
    ASSERT_TRUE(test::wait_until([&] { return got_end.load(); }, 5s)) << "the half-close did not reach the service";
    // Held now: the client's socket, the pair's two and the service's one.
    EXPECT_EQ(held_connections(), 4);
    test::reset_connection(client);
    EXPECT_TRUE(test::wait_until([] { return held_connections() == 1; }, 5s))
        << held_connections() << " connections held; only the silent service's one should be";
    release = true;
    EXPECT_TRUE(server_->running());
}

TEST_F(ServerConnectionPath, OddParityDescriptorExhaustionIsReportedAboutOnceASecondAndTheConnectionWaits) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    expect_odd_parity_exhaustion_paced(
        [&](int limit) {
            std::unique_ptr<test::Process> server = start(dir_.path(), limit);
            wait_bridged(service.port());
            return server;
        },
        log_, Family::ipv6, "::1", service.port(), 1, "out of descriptors - a connection to 127.0.0.1:");
}

// --- The client -------------------------------------------------------------------

class ClientConnectionPath : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::client_test_unavailable(isolation_options());
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    // "tarvex-remote" is ::1.
    virtual test::IsolationOptions isolation_options() { return {"::1 tarvex-remote\n", std::nullopt}; }

    std::unique_ptr<test::Process> start(const std::string& host, int remote_port,
                                         std::optional<int> descriptor_limit = std::nullopt) {
        auto client = std::make_unique<test::Process>(
            TARVEX_CLIENT_BINARY, std::vector<std::string>{p(local_port) + ":" + host + ":" + p(remote_port)},
            test::ProcessOptions{dir_.path(), descriptor_limit});
        EXPECT_TRUE(test::wait_for_record(log_, "INFO", p(local_port) + " " + host + " " + p(remote_port), 5s))
            << test::summarize(records());
        EXPECT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", local_port, 5s));
        return client;
    }
    void start_client(const std::string& host, int remote_port) { client_ = start(host, remote_port); }

    net::Socket connect_application() { return net::connect_ipv4("127.0.0.1", local_port); }
    std::vector<Record> records() { return test::read_records(log_); }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexclient.log";
    std::unique_ptr<test::Process> client_;
};

TEST_F(ClientConnectionPath, LostFirstSynHoldsUpOnlyItsOwnConnection) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    start_client("tarvex-remote", remote.port());
    net::Socket established = connect_application();
    ASSERT_TRUE(test::round_trip(established, "established")) << test::summarize(records());

    ASSERT_NO_FATAL_FAILURE(expect_lost_syn_holds_up_only_its_own(Family::ipv6, remote, established,
                                                                  [&] { return connect_application(); }));
    EXPECT_EQ(count_errors(records()), 0) << test::summarize(records());
}

TEST_F(ClientConnectionPath, BurstOfConnectionsAllServedWithoutOverflow) {
    raise_descriptor_limit();
    test::Service remote(Family::ipv6, "::1", 0, test::echo(), 4096);
    start_client("tarvex-remote", remote.port());
    expect_burst_served(Family::ipv4, "127.0.0.1", local_port, 300);
    EXPECT_TRUE(client_->running());
    EXPECT_EQ(count_errors(records()), 0) << test::summarize(records());
}

TEST_F(ClientConnectionPath, OddParityDescriptorExhaustionIsReportedAboutOnceASecond) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    expect_odd_parity_exhaustion_paced([&](int limit) { return start("tarvex-remote", remote.port(), limit); }, log_,
                                       Family::ipv4, "127.0.0.1", local_port, 2);
}

// --- The client's name lookups ----------------------------------------------------

class ClientNameLookup : public ClientConnectionPath {
   protected:
    // Names are looked up only through the test's name server, which gets one attempt
    // of 4 s for each lookup.
    test::IsolationOptions isolation_options() override {
        return {std::nullopt, "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n"};
    }

    void SetUp() override {
        ClientConnectionPath::SetUp();
        if (IsSkipped()) return;
        // Only now, inside the private network.
        name_server_.emplace(remote_name_);
        ASSERT_TRUE(name_server_->failure().empty()) << name_server_->failure();
    }

    const std::string remote_name_ = "remote.tarvex.test";
    std::optional<NameServer> name_server_;
};

TEST_F(ClientNameLookup, SlowNameServerHoldsUpOnlyItsOwnConnection) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    start_client(remote_name_, remote.port());
    net::Socket established = connect_application();
    ASSERT_TRUE(test::round_trip(established, "established")) << test::summarize(records());

    name_server_->answer(NameServer::Answers::held);
    int queries = name_server_->queries();
    int remote_accepted = remote.accepted();
    net::Socket slow = connect_application();
    net::send_all(slow, "early bytes", 11);
    ASSERT_TRUE(test::wait_until([&] { return name_server_->queries() > queries; }, 5s))
        << "the client never looked the remote up";

    RoundTrips trips(established);
    // Released well within the resolver's time-out, the answer is always taken.
    int completed = trips.count_while([&] { return remote.accepted() == remote_accepted; }, 2s);
    EXPECT_GE(completed, round_trips_while_pending)
        << "round trips of an established pair while the remote's name was being looked up";

    name_server_->release();
    EXPECT_EQ(test::receive(slow, 11, 10s).head, "early bytes");
    EXPECT_TRUE(test::round_trip(slow, "looked up, then relayed"));
    EXPECT_TRUE(trips.still_relays());
    EXPECT_EQ(count_errors(records()), 0) << test::summarize(records());
}

TEST_F(ClientNameLookup, UnansweredLookupFailsOnlyItsOwnConnection) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    start_client(remote_name_, remote.port());
    net::Socket established = connect_application();
    ASSERT_TRUE(test::round_trip(established, "established")) << test::summarize(records());

    name_server_->answer(NameServer::Answers::never);
    int queries = name_server_->queries();
    net::Socket doomed = connect_application();
    ASSERT_TRUE(test::wait_until([&] { return name_server_->queries() > queries; }, 5s))
        << "the client never looked the remote up";

    const std::string failure = "failed to connect to remote ipv6 socket";
    RoundTrips trips(established);
    int completed = trips.count_while([&] { return count_errors(records(), failure) == 0; }, 5s);
    EXPECT_GE(completed, round_trips_while_pending)
        << "round trips of an established pair while a lookup went unanswered";

    // The resolver gives up: that connection fails as a failed connect does.
    ASSERT_TRUE(test::wait_for_record(log_, "ERROR", failure, 15s)) << test::summarize(records());
    std::vector<Record> failures = test::records_named(records(), "ERROR", failure);
    EXPECT_NE(test::trace_text(failures[0]).find(remote_name_), std::string::npos) << test::trace_text(failures[0]);
    EXPECT_TRUE(test::receive_to_end(doomed, 5s).ended());
    EXPECT_TRUE(trips.still_relays());

    // Lookups answered again: new connections go through.
    name_server_->answer(NameServer::Answers::at_once);
    net::Socket again = connect_application();
    EXPECT_TRUE(test::round_trip(again, "answered again"));
    EXPECT_TRUE(client_->running());
}

}  // namespace
}  // namespace tarvex
