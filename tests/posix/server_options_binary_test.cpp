// tarvexserver's options, black-box, in a private network namespace whose loopback
// interface carries the test's client addresses: a command line it does not take ends it
// with status 2 before anything is bound; --exclude and --only choose the bridged ports
// (and --plan says why a port is left out); --allow and --max-per-network decide which
// clients reach the service, each refusal closed without a connect to the service and
// written at most once a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::p;

std::vector<std::string> entries_of(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// True when a connection from `source` is relayed: an echo comes back.
bool served_from(const std::string& source, int port, net::Socket* kept = nullptr) {
    net::Socket connection = test::connect_from(source, source == "::1" ? "::1" : "fd00:ff::1", port);
    if (!connection.is_open()) return false;
    bool served = test::round_trip(connection, "hello " + source, 3000ms);
    if (served && kept) *kept = std::move(connection);
    return served;
}

// The connection from `source` is accepted and then closed by the server, unserved.
bool closed_unserved(const std::string& source, int port) {
    net::Socket connection = test::connect_from(source, source == "::1" ? "::1" : "fd00:ff::1", port);
    if (!connection.is_open()) return false;
    std::string hello = "hello";
    try {
        net::send_all(connection, hello.data(), hello.size());
    } catch (const SystemError&) {
        return true;  // already reset
    }
    test::Received back = test::receive_to_end(connection, 3000ms);
    return back.ended() && back.head.empty();
}

class ServerOptionsBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        // The bridge address the remote clients reach, and theirs.
        for (const char* address : {"fd00:ff::1", "fd00:1::1", "fd00:2::1"}) add_address(address);
    }

    void add_address(const std::string& address) {
        std::string added = test::add_loopback_address(address);
        ASSERT_TRUE(added.empty()) << added;
    }

    // Starts the server with `arguments`, a bind watch preloaded when `watch` is given.
    std::unique_ptr<test::Process> run(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& watch = {}) {
        test::ProcessOptions options{dir_.path(), std::nullopt};
        if (!watch.empty()) {
            std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
            options.environment = {
                std::string("LD_PRELOAD=") + TARVEX_BIND_WATCH_LIBRARY, "TARVEX_BIND_WATCH_LOG=" + watch.string(),
                "ASAN_OPTIONS=" + asan_options + (asan_options.empty() ? "" : ":") + "verify_asan_link_order=0"};
        }
        return std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments, options);
    }

    void start(const std::vector<std::string>& arguments) { server_ = run(arguments); }

    // `--plan` with `arguments`: its table, after checking that it ended with 0.
    std::string plan(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--plan");
        std::unique_ptr<test::Process> planner = run(arguments);
        EXPECT_EQ(planner->wait_for_exit(10s), 0) << test::read_file(planner->stderr_path());
        return test::read_file(planner->stdout_path());
    }

    void wait_bridged(int port) {
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + p(port), 10s))
            << test::summarize(records());
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", port, 5s));
    }

    std::vector<test::Record> records() { return test::read_records(log_); }

    test::TempDir dir_;
    test::TempDir watch_dir_;
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    std::unique_ptr<test::Process> server_;
};

// A typo must not start the bridges: with a service that a started server would bridge,
// each of these lines ends at once with its reason and the usage line, status 2, having
// bound nothing and opened no log file.
TEST_F(ServerOptionsBinary, RefusedCommandLineEndsWithStatusTwoBindingNothing) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    const std::vector<std::vector<std::string>> refused = {
        {"--source-adress", "fd00::1"},
        {"--plan", "--no-such-option"},
        {"extra"},
        {"--source-address", "fd00::1", "--plan"},
        {"--exclude", "0"},
        {"--exclude", "80-"},
        {"--only", "1-70000"},
        {"--only"},
        {"--allow", "2001:db8::1/32"},
        {"--allow", "fd00::/200"},
        {"--allow", "192.0.2.0/24"},
        {"--max-per-network", "0"},
        {"--max-per-network", "many"},
        {"--proxy-protocol", p(service.port()) + ":v3"},
        {"--proxy-protocol", ""},
    };
    int run_number = 0;
    for (const std::vector<std::string>& arguments : refused) {
        std::string line;
        for (const std::string& argument : arguments) line += "'" + argument + "' ";
        SCOPED_TRACE(line);
        std::filesystem::path watch = watch_dir_ / ("binds-" + std::to_string(run_number++));
        std::unique_ptr<test::Process> server = run(arguments, watch);
        EXPECT_EQ(server->wait_for_exit(10s), 2);
        std::string errors = test::read_file(server->stderr_path());
        EXPECT_EQ(errors.rfind("tarvexserver: ", 0), 0u) << errors;
        EXPECT_NE(errors.find("\nusage: tarvexserver "), std::string::npos) << errors;
        EXPECT_EQ(test::read_file(server->stdout_path()), "");
        EXPECT_EQ(test::read_file(watch), "") << "bound or listened";
        EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
    // The watch sees the binds of a line that is taken: the same server with a valid option.
    std::filesystem::path watch = watch_dir_ / "binds-valid";
    std::unique_ptr<test::Process> server = run({"--max-per-network", "50"}, watch);
    EXPECT_TRUE(test::wait_until([&] { return !test::read_file(watch).empty(); }, 10s));
    EXPECT_TRUE(server->running()) << test::read_file(server->stderr_path());
}

// --exclude leaves its ports alone and --only bridges its ports alone; --plan says why.
TEST_F(ServerOptionsBinary, ExcludeAndOnlyChooseTheBridgedPorts) {
    test::Service a(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service b(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service c(Family::ipv4, "127.0.0.1", 0, test::echo());
    struct Row {
        std::vector<std::string> arguments;
        std::vector<int> bridged;
        std::vector<int> left_out;
        const char* why;  // of the ports left out
    };
    const Row rows[] = {
        {{"--exclude", p(a.port())}, {b.port(), c.port()}, {a.port()}, "--exclude names the port"},
        {{"--exclude", p(b.port()) + "," + p(c.port())}, {a.port()}, {b.port(), c.port()}, "--exclude names the port"},
        {{"--only", p(b.port())}, {b.port()}, {a.port(), c.port()}, "--only does not name the port"},
        {{"--only", p(a.port()), "--only", p(c.port()) + "-" + p(c.port())},
         {a.port(), c.port()},
         {b.port()},
         "--only does not name the port"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& argument : row.arguments) line += argument + " ";
        SCOPED_TRACE(line);
        std::string table = plan(row.arguments);
        for (int port : row.left_out) {
            std::string expected =
                "\n" + p(port) + std::string(7 - p(port).size(), ' ') + "-      excluded     tcp   " + row.why + "\n";
            EXPECT_NE(table.find(expected), std::string::npos) << table;
        }
        for (int port : row.bridged) {
            EXPECT_NE(table.find("\n" + p(port) + std::string(7 - p(port).size(), ' ') + "[::1]  loopback"),
                      std::string::npos)
                << table;
        }

        std::filesystem::remove(log_);
        start(row.arguments);
        for (int port : row.bridged) ASSERT_NO_FATAL_FAILURE(wait_bridged(port));
        // The scan that opened those bridges passed the others over.
        for (int port : row.left_out) {
            EXPECT_TRUE(test::is_refused(test::connect_failure(Family::ipv6, "::1", port))) << port;
            EXPECT_EQ(test::count_records(records(), "INFO", "found new ipv4-only port " + p(port)), 0);
        }
        server_->interrupt();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
    }
}

// A client outside every --allow prefix is closed without a connect to the service, one
// inside is served, ::1 always; a flood of refusals writes about one record a second.
TEST_F(ServerOptionsBinary, AllowServesItsPrefixesAndRefusesTheRestQuietly) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    int port = service.port();
    start({"--allow", "fd00:1::/64", "--allow", "fd00:3::1"});
    ASSERT_NO_FATAL_FAILURE(wait_bridged(port));
    ASSERT_NO_FATAL_FAILURE(add_address("fd00:3::1"));
    ASSERT_NO_FATAL_FAILURE(add_address("fd00:3::2"));
    struct Row {
        const char* client;
        bool served;
    };
    const Row rows[] = {
        {"fd00:1::1", true}, {"fd00:2::1", false}, {"fd00:3::1", true}, {"fd00:3::2", false}, {"::1", true},
    };
    for (const Row& row : rows) {
        int accepted_before = service.accepted();
        if (row.served) {
            EXPECT_TRUE(served_from(row.client, port)) << row.client;
        } else {
            EXPECT_TRUE(closed_unserved(row.client, port)) << row.client;
            EXPECT_EQ(service.accepted(), accepted_before) << row.client << " reached the service";
        }
    }
    const std::string refusal = "outside every allowed prefix";
    auto refusals = [&] {
        std::vector<test::Record> found;
        for (const test::Record& record : records()) {
            if (record.message.find(refusal) != std::string::npos) found.push_back(record);
        }
        return found;
    };
    // The two refusals of the table came within a second: the first is written.
    ASSERT_TRUE(test::wait_until([&] { return !refusals().empty(); }, 5s)) << test::summarize(records());
    EXPECT_EQ(refusals()[0].level, "INFO");
    EXPECT_EQ(refusals()[0].message.rfind("refused ('fd00:2::1', ", 0), 0u) << refusals()[0].message;
    std::size_t before_flood = refusals().size();

    // The flood: 2.5 s of refused connections. The count only bounds the loop: on an idle
    // machine 20,000 took under 2 s, too short a flood for two records.
    int accepted_before = service.accepted();
    auto flood_start = std::chrono::steady_clock::now();
    int offered = 0;
    while (std::chrono::steady_clock::now() - flood_start < 2500ms && offered < 200000) {
        net::Socket connection = test::connect_from("fd00:2::1", "fd00:ff::1", port);
        ++offered;
        if (connection.is_open()) test::receive_to_end(connection, 500ms);
    }
    EXPECT_GT(offered, 50);
    EXPECT_EQ(service.accepted(), accepted_before);
    EXPECT_TRUE(served_from("fd00:1::1", port)) << "served beside the flood";
    std::vector<test::Record> flood_records = refusals();
    flood_records.erase(flood_records.begin(), flood_records.begin() + static_cast<long>(before_flood));
    EXPECT_GE(flood_records.size(), 2u) << test::summarize(records());
    EXPECT_LE(flood_records.size(), 4u) << test::summarize(records());
    for (double gap : test::gaps_between(refusals())) EXPECT_GE(gap, 0.95);
    EXPECT_TRUE(server_->running());
}

// --max-per-network 50: fifty connections at once from fifty addresses of one /64, the
// fifty-first refused at accept, while another /64 is served; a closed one makes room.
TEST_F(ServerOptionsBinary, MaxPerNetworkCountsTheSlash64) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    int port = service.port();
    std::vector<std::string> clients;
    for (int i = 1; i <= 51; ++i) {
        std::ostringstream address;
        address << "fd00:1::" << std::hex << (0x100 + i);
        clients.push_back(address.str());
        ASSERT_NO_FATAL_FAILURE(add_address(clients.back()));
    }
    start({"--max-per-network", "50"});
    ASSERT_NO_FATAL_FAILURE(wait_bridged(port));
    std::vector<net::Socket> held(50);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(served_from(clients[i], port, &held[i])) << clients[i];
    int accepted_before = service.accepted();
    EXPECT_TRUE(closed_unserved(clients[50], port)) << "the 51st of the /64";
    EXPECT_TRUE(closed_unserved(clients[0], port)) << "a 51st from an address already counted";
    EXPECT_EQ(service.accepted(), accepted_before);
    EXPECT_TRUE(served_from("fd00:2::1", port)) << "another /64";
    auto limit_records = [&] {
        int found = 0;
        for (const test::Record& record : records()) {
            if (record.message.find("its network has reached the connection limit") != std::string::npos) ++found;
        }
        return found;
    };
    EXPECT_TRUE(test::wait_until([&] { return limit_records() >= 1; }, 5s)) << test::summarize(records());
    // Once one of the fifty has gone, the next from the /64 is served.
    held[7].close();
    EXPECT_TRUE(test::wait_until([&] { return served_from(clients[50], port); }, 5s));
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace tarvex
