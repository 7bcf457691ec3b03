// The real tarvexclient at its descriptor limit, black-box, in a private network
// namespace where "tarvex-remote" is ::1. Whatever the load, the client writes about
// one error record a second while descriptors are short, serves again by itself soon
// after they return, and keeps no socket of a connection that has ended.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::Family;
using test::p;
using test::Record;

constexpr int local_port = 18100;
// A new connection waits behind the ended ones still in the listener's backlog; the
// client takes a round of them (as many as its descriptors allow) for each second of
// the accept pause: two seconds mostly, up to four with 300 ahead of it.
constexpr double recovery_seconds_most = 4.5;

// Lets this process hold both ends of every connection of a flood.
void raise_own_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// The sockets a process holds open.
int open_sockets(long long pid) {
    int sockets = 0;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + p(pid) + "/fd", failure)) {
        std::error_code unreadable;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable && target.string().rfind("socket:", 0) == 0) ++sockets;
    }
    return sockets;
}

// `count` connections to the client, started at once; returns once every connect has
// completed (the kernel's handshake: the client need not have accepted them) or failed,
// or `timeout` has passed.
std::vector<net::Socket> connect_all(int count, test::Milliseconds timeout) {
    net::Address client = net::numeric_address(Family::ipv4, "127.0.0.1", local_port);
    std::vector<net::Socket> connections;
    std::vector<pollfd> waiting;
    for (int i = 0; i < count; ++i) {
        net::Connecting connecting = net::start_connect(client, "connect " + client.text());
        if (!connecting.connected) waiting.push_back({static_cast<int>(connecting.socket.native()), POLLOUT, 0});
        connections.push_back(std::move(connecting.socket));
    }
    auto deadline = Clock::now() + timeout;
    while (!waiting.empty() && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<test::Milliseconds>(deadline - Clock::now());
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(left.count(), 1))) < 0) break;
        std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    }
    return connections;
}

// Each connection sends a line, so that one the client relays is proven by its echo.
void greet_all(const std::vector<net::Socket>& connections) {
    for (const net::Socket& connection : connections) {
        ::send(static_cast<int>(connection.native()), "hello", 5, MSG_NOSIGNAL);
    }
}

double since(const Record& first, const Record& record) {
    double gap = record.seconds_of_day - first.seconds_of_day;
    return gap < 0 ? gap + 24 * 3600 : gap;
}

std::vector<Record> errors_of(const std::vector<Record>& records) {
    std::vector<Record> errors;
    std::copy_if(records.begin(), records.end(), std::back_inserter(errors),
                 [](const Record& record) { return record.level == "ERROR"; });
    return errors;
}

// The error records written within a second of the first one.
int errors_in_first_second(const std::vector<Record>& records) {
    std::vector<Record> errors = errors_of(records);
    if (errors.empty()) return 0;
    return static_cast<int>(std::count_if(errors.begin(), errors.end(),
                                          [&](const Record& error) { return since(errors[0], error) < 1.0; }));
}

// How the client meets its limit.
enum class Load {
    one_by_one,     // connections one after another until one is refused, then 30 more at once
    flood,          // 300 connections at once, all held
    flood_dropped,  // 300 connections at once, closed again as soon as they are up
};

struct LimitCase {
    const char* name;
    int limit;
    bool limit_from_start;  // else set on the running client, after it has relayed once
    Load load;
    int runs;
};

class ClientDescriptorLimit : public testing::TestWithParam<LimitCase> {
   protected:
    void SetUp() override {
        std::string unavailable = test::client_test_unavailable({"::1 tarvex-remote\n"});
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        raise_own_descriptor_limit();
    }

    // One run of the case; its figures are written out and go to the test's properties.
    void run_once(const LimitCase& c, int run) {
        test::TempDir dir;
        std::filesystem::path log = dir / "tarvexclient.log";
        test::Service remote(Family::ipv6, "::1", 0, test::echo(), 4096);
        std::optional<int> start_limit;
        if (c.limit_from_start) start_limit = c.limit;
        test::Process client(TARVEX_CLIENT_BINARY, {p(local_port) + ":tarvex-remote:" + p(remote.port())},
                             test::ProcessOptions{dir.path(), start_limit});
        auto records = [&] { return test::read_records(log); };
        {
            net::Socket first = test::connect_with_retry(Family::ipv4, "127.0.0.1", local_port, 5s);
            ASSERT_TRUE(test::round_trip(first, "first")) << test::summarize(records());
        }
        // At rest the client holds its listener alone.
        ASSERT_TRUE(test::wait_until([&] { return open_sockets(client.id()) == 1; }, 5s))
            << open_sockets(client.id()) << " sockets at rest";
        if (!c.limit_from_start) {
            rlimit lowered{static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
            ASSERT_EQ(::prlimit(static_cast<pid_t>(client.id()), RLIMIT_NOFILE, &lowered, nullptr), 0)
                << std::strerror(errno);
        }

        std::vector<net::Socket> load;
        if (c.load == Load::one_by_one) {
            test::Exhaustion exhausted = test::exhaust_descriptors(Family::ipv4, "127.0.0.1", local_port, 2 * c.limit);
            ASSERT_NE(exhausted.refusal, test::Refusal::none) << "descriptors never ran out";
            load = std::move(exhausted.held);
            load.push_back(std::move(exhausted.refused));
            std::vector<net::Socket> more = connect_all(30, 5s);
            greet_all(more);
            std::move(more.begin(), more.end(), std::back_inserter(load));
        } else {
            load = connect_all(300, 10s);
            // Connections that are dropped say nothing: an echo towards one that has
            // gone would fail on its own account.
            if (c.load == Load::flood) greet_all(load);
        }
        ASSERT_TRUE(test::wait_until([&] { return !errors_of(records()).empty(); }, 5s))
            << "descriptors never ran out\n"
            << test::summarize(records());
        if (c.load == Load::flood_dropped) {
            load.clear();
        } else {
            // The load stays while the first second of records is written: until the
            // client has written a record a second after its first error (it writes
            // one at least each time the accept pause ends), or a few seconds passed.
            test::wait_until(
                [&] {
                    std::vector<Record> all = records();
                    std::vector<Record> errors = errors_of(all);
                    return since(errors[0], all.back()) >= 1.0;
                },
                3s);
            load.clear();
        }
        auto released = Clock::now();

        // Descriptors have returned: a new connection is relayed. One that the client
        // ends instead is followed by another.
        bool relayed = test::wait_until(
            [&] {
                std::vector<net::Socket> again = connect_all(1, 1s);
                net::send_all(again[0], "served again", 12);
                test::Received echoed = test::receive(again[0], 12, 5000ms);
                return echoed.head == "served again";
            },
            5s);
        double recovery = std::chrono::duration<double>(Clock::now() - released).count();
        // Every connection has ended: the client lets go of every socket but its listener.
        bool let_go = test::wait_until([&] { return open_sockets(client.id()) == 1; }, 5s);
        int left_over = open_sockets(client.id()) - 1;
        int errors = errors_in_first_second(records());

        std::string figures = "run " + p(run) + ": " + p(errors) + " error records in the first second, " +
                              (relayed ? "relayed again after " + std::to_string(recovery) + " s" : "not relayed") +
                              ", " + p(left_over) + " sockets left over";
        RecordProperty("run" + p(run), figures);
        std::cout << c.name << " " << figures << "\n";
        SCOPED_TRACE(figures);
        EXPECT_LE(errors, 2) << test::summarize(errors_of(records()));
        EXPECT_TRUE(relayed) << test::summarize(records());
        EXPECT_LE(recovery, recovery_seconds_most);
        EXPECT_TRUE(let_go) << left_over << " sockets of ended connections are still open";
        EXPECT_TRUE(client.running());
    }
};

TEST_P(ClientDescriptorLimit, OneRecordASecondRecoveryAndNoSocketLeftOver) {
    const LimitCase& c = GetParam();
    for (int run = 1; run <= c.runs; ++run) {
        SCOPED_TRACE("run " + p(run));
        run_once(c, run);
        if (HasFailure()) break;
    }
}

std::string case_name(const testing::TestParamInfo<LimitCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientDescriptorLimit,
    // The floods are repeated, the last case most: each run has its own race between
    // the lookups, the connects and the descriptors that come back, which once left
    // every descriptor held by connections that waited for one.
    testing::Values(LimitCase{"LimitReachedWhileRunningThen30More", 200, false, Load::one_by_one, 1},
                    LimitCase{"LimitReachedUnderAFlood", 200, false, Load::flood, 4},
                    LimitCase{"OddLimitUnderAFlood", 201, false, Load::flood, 4},
                    LimitCase{"StartedAtTheLimitFloodOpenedThenClosed", 200, true, Load::flood_dropped, 10}),
    case_name);

}  // namespace
}  // namespace tarvex
