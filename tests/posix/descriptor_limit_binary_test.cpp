// Both real programs at their descriptor limit, black-box, each in a private network
// namespace (the client's with "tarvex-remote" as ::1). Whatever the load, a program
// writes about one error record a second while descriptors are short, serves a new
// connection within a second of their return however many ended connections queue
// before it, and keeps no socket of a connection that has ended. Each case runs a few
// times here; TARVEX_LIMIT_RUNS runs every case that many times (the soak stage runs
// them 20 times, also beside busy loops).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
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
// A new connection waits behind the ended ones still in the listener's backlog; each of
// those ends at its first read, and a pair that ends ends the accept pause. Under the
// sanitizers the programs run several times slower: there, beside other work on the
// machine, the time to drain that backlog itself reaches 0.9-1.2 s (the main build's
// runs, and twenty more beside busy loops in the soak, keep the second).
#if defined(__SANITIZE_ADDRESS__)
constexpr double recovery_seconds_most = 2.0;
#else
constexpr double recovery_seconds_most = 1.0;
#endif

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

// `count` connections to `program` (the address it listens on), started at once;
// returns once every connect has completed (the kernel's handshake: the program need not
// have accepted them) or failed, or `timeout` has passed.
std::vector<net::Socket> connect_all(const net::Address& program, int count, test::Milliseconds timeout) {
    std::vector<net::Socket> connections;
    std::vector<pollfd> waiting;
    for (int i = 0; i < count; ++i) {
        net::Connecting connecting = net::start_connect(program, "connect " + program.text());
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

// Seconds from `first` to `record`, across midnight too. A record is stamped before its
// loop takes the log's lock, so records of different loops may be a little out of time
// order in the file: a small negative gap is one.
double since(const Record& first, const Record& record) {
    double gap = record.seconds_of_day - first.seconds_of_day;
    return gap < -12 * 3600 ? gap + 24 * 3600 : gap;
}

// The record made last, wherever its loop wrote it.
const Record& latest(const std::vector<Record>& records) {
    return *std::max_element(records.begin(), records.end(),
                             [](const Record& a, const Record& b) { return since(a, b) > 0; });
}

// In time order: the first is the earliest, wherever its loop wrote it.
std::vector<Record> errors_of(const std::vector<Record>& records) {
    std::vector<Record> errors;
    std::copy_if(records.begin(), records.end(), std::back_inserter(errors),
                 [](const Record& record) { return record.level == "ERROR"; });
    std::stable_sort(errors.begin(), errors.end(), [](const Record& a, const Record& b) { return since(a, b) > 0; });
    return errors;
}

// The error records written within a second of the first one.
int errors_in_first_second(const std::vector<Record>& records) {
    std::vector<Record> errors = errors_of(records);
    if (errors.empty()) return 0;
    return static_cast<int>(std::count_if(errors.begin(), errors.end(),
                                          [&](const Record& error) { return since(errors[0], error) < 1.0; }));
}

// How the program meets its limit.
enum class Load {
    one_by_one,     // connections one after another until one is refused, then 30 more at once
    flood,          // 300 connections at once, all held
    flood_dropped,  // 300 connections at once, closed again as soon as they are up
};

struct LimitCase {
    const char* name;
    int limit;
    bool limit_from_start;  // else set on the running program, after it has relayed once
    Load load;
    int runs;
};

enum class Program { server, client };

// One program with its service, started for one run.
struct ProgramUnderTest {
    test::TempDir dir;
    std::filesystem::path log;
    std::unique_ptr<test::Service> service;
    std::unique_ptr<test::Process> process;
    Family family;
    std::string host;  // where it listens, numeric
    int port = 0;
    int sockets_at_rest = 0;  // its listeners and the like, with no connection

    std::vector<Record> records() const { return test::read_records(log); }
    net::Address address() const { return net::numeric_address(family, host, port); }
};

// Runs `program` with its service, `start_limit` its descriptor limit from the start.
// The server is told the connection limit of a network, as its default is an eighth of
// the descriptor limit and every connection here comes from ::1.
std::unique_ptr<ProgramUnderTest> start_program(Program program, std::optional<int> start_limit) {
    auto under_test = std::make_unique<ProgramUnderTest>();
    ProgramUnderTest& u = *under_test;
    test::ProcessOptions options{u.dir.path(), start_limit};
    if (program == Program::client) {
        u.log = u.dir / "tarvexclient.log";
        u.service = std::make_unique<test::Service>(Family::ipv6, "::1", 0, test::echo(), 4096);
        u.process = std::make_unique<test::Process>(
            TARVEX_CLIENT_BINARY, std::vector<std::string>{p(local_port) + ":tarvex-remote:" + p(u.service->port())},
            options);
        u.family = Family::ipv4;
        u.host = "127.0.0.1";
        u.port = local_port;
    } else {
        u.log = u.dir / "tarvexserver.log";
        u.service = std::make_unique<test::Service>(Family::ipv4, "127.0.0.1", 0, test::echo(), 4096);
        u.process = std::make_unique<test::Process>(TARVEX_SERVER_BINARY,
                                                    std::vector<std::string>{"--max-per-network", "100000"}, options);
        u.family = Family::ipv6;
        u.host = "::1";
        u.port = u.service->port();
    }
    return under_test;
}

class DescriptorLimit : public testing::TestWithParam<std::tuple<Program, LimitCase>> {
   protected:
    void SetUp() override {
        Program program = std::get<0>(GetParam());
        std::string unavailable = program == Program::client ? test::client_test_unavailable({"::1 tarvex-remote\n"})
                                                             : test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        raise_own_descriptor_limit();
    }

    // One run of the case; its figures are written out and go to the test's properties.
    void run_once(Program program, const LimitCase& c, int run) {
        std::optional<int> start_limit;
        if (c.limit_from_start) start_limit = c.limit;
        std::unique_ptr<ProgramUnderTest> under_test = start_program(program, start_limit);
        ProgramUnderTest& u = *under_test;
        long long pid = u.process->id();
        auto records = [&] { return u.records(); };
        {
            net::Socket first = test::connect_with_retry(u.family, u.host, u.port, 10s);
            ASSERT_TRUE(test::round_trip(first, "first")) << test::summarize(records());
        }
        // At rest the client holds its listener alone; the server its bridge and its
        // sockets to the kernel, which stay as many once its first pair has ended.
        if (program == Program::client) {
            u.sockets_at_rest = 1;
        } else {
            // The first pair ends within milliseconds: settled once the count has stayed
            // the same for a few tenths of a second.
            int settled = open_sockets(pid);
            auto since = Clock::now();
            test::wait_until(
                [&] {
                    int now = open_sockets(pid);
                    if (now != settled) {
                        settled = now;
                        since = Clock::now();
                    }
                    return Clock::now() - since >= 300ms;
                },
                5s);
            u.sockets_at_rest = settled;
        }
        ASSERT_TRUE(test::wait_until([&] { return open_sockets(pid) == u.sockets_at_rest; }, 5s))
            << open_sockets(pid) << " sockets at rest";
        if (!c.limit_from_start) {
            rlimit lowered{static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
            ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
        }

        std::vector<net::Socket> load;
        if (c.load == Load::one_by_one) {
            test::Exhaustion exhausted = test::exhaust_descriptors(u.family, u.host, u.port, 2 * c.limit);
            ASSERT_NE(exhausted.refusal, test::Refusal::none) << "descriptors never ran out";
            load = std::move(exhausted.held);
            load.push_back(std::move(exhausted.refused));
            std::vector<net::Socket> more = connect_all(u.address(), 30, 5s);
            greet_all(more);
            std::move(more.begin(), more.end(), std::back_inserter(load));
        } else {
            load = connect_all(u.address(), 300, 10s);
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
            // program has written a record a second after its first error (it writes
            // one at least each time the accept pause ends), or a few seconds passed.
            test::wait_until(
                [&] {
                    std::vector<Record> all = records();
                    std::vector<Record> errors = errors_of(all);
                    return since(errors[0], latest(all)) >= 1.0;
                },
                3s);
            load.clear();
        }
        auto released = Clock::now();

        // Descriptors have returned: a new connection is relayed. One that the program
        // ends instead is followed by another.
        bool relayed = test::wait_until(
            [&] {
                std::vector<net::Socket> again = connect_all(u.address(), 1, 1s);
                net::send_all(again[0], "served again", 12);
                test::Received echoed = test::receive(again[0], 12, 5000ms);
                return echoed.head == "served again";
            },
            5s);
        double recovery = std::chrono::duration<double>(Clock::now() - released).count();
        // Every connection has ended: the program lets go of every socket of them.
        bool let_go = test::wait_until([&] { return open_sockets(pid) == u.sockets_at_rest; }, 5s);
        int left_over = open_sockets(pid) - u.sockets_at_rest;
        int errors = errors_in_first_second(records());

        std::string figures = "run " + p(run) + ": " + p(errors) + " error records in the first second, " +
                              (relayed ? "relayed again after " + std::to_string(recovery) + " s" : "not relayed") +
                              ", " + p(left_over) + " sockets left over";
        RecordProperty("run" + p(run), figures);
        std::cout << (program == Program::client ? "client " : "server ") << c.name << " " << figures << "\n";
        SCOPED_TRACE(figures);
        EXPECT_LE(errors, 2) << test::summarize(errors_of(records()));
        EXPECT_TRUE(relayed) << test::summarize(records());
        EXPECT_LE(recovery, recovery_seconds_most) << test::summarize(errors_of(records()));
        EXPECT_TRUE(let_go) << left_over << " sockets of ended connections are still open";
        EXPECT_TRUE(u.process->running());
    }
};

// How many times each case runs: its own count, or TARVEX_LIMIT_RUNS.
int runs_of(const LimitCase& c) {
    const char* runs = std::getenv("TARVEX_LIMIT_RUNS");
    return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : c.runs;
}

TEST_P(DescriptorLimit, OneRecordASecondRecoveryWithinASecondAndNoSocketLeftOver) {
    auto [program, c] = GetParam();
    for (int run = 1; run <= runs_of(c); ++run) {
        SCOPED_TRACE("run " + p(run));
        run_once(program, c, run);
        if (HasFailure()) break;
    }
}

std::string case_name(const testing::TestParamInfo<std::tuple<Program, LimitCase>>& info) {
    return std::string(std::get<0>(info.param) == Program::client ? "Client" : "Server") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorLimit,
    // The floods are repeated, the last case most: each run has its own race between
    // the lookups, the connects and the descriptors that come back, which once left
    // every descriptor held by connections that waited for one.
    testing::Combine(testing::Values(Program::server, Program::client),
                     testing::Values(LimitCase{"LimitReachedWhileRunningThen30More", 200, false, Load::one_by_one, 1},
                                     LimitCase{"LimitReachedUnderAFlood", 200, false, Load::flood, 4},
                                     LimitCase{"OddLimitUnderAFlood", 201, false, Load::flood, 4},
                                     LimitCase{"StartedAtTheLimitFloodOpenedThenClosed", 200, true, Load::flood_dropped,
                                               10})),
    case_name);

}  // namespace
}  // namespace tarvex
