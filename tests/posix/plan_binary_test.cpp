// tarvexserver --plan, black-box, in a private network namespace: for each layout of the
// test's own listeners it prints the line the bridge loop would act on, binds nothing
// (a preloaded library records every bind and listen) and writes no log file.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/os/system.h"
#include "server/port_scan.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// The first three columns of a plan line, the part scripts read: "2000 [::] wildcard".
std::vector<std::string> script_columns(const std::string& table) {
    std::vector<std::string> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string port, bridge, reason;
        fields >> port >> bridge >> reason;
        rows.push_back(port + " " + bridge + " " + reason);
    }
    return rows;
}

// The last line's columns in this namespace, where the test runs as root: the server
// would add the source pool's route at start (SourceAddressBinary shows the others).
const std::string pool_row = "source 240.0.0.0/4 pool";

std::vector<std::string> entries_of(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PlanBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(false);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    void listen_on(int family, const char* address, int port, bool dual_stack = false) {
        test::OwnListener listener = test::own_listener(family, address, port, dual_stack, true);
        ASSERT_EQ(listener.failure, 0) << address << " port " << port << ": " << std::strerror(listener.failure);
        listeners_.push_back(std::move(listener.socket));
    }

    // Runs `tarvexserver --plan` (behind `prefix`, a command that runs it, when given) and
    // returns its standard output, after checking that it ended with 0, bound nothing and
    // left nothing in its working directory but its output.
    std::string plan(const std::vector<std::string>& prefix = {}) {
        std::filesystem::path watch = watch_dir_ / "binds";
        std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        std::vector<std::string> command = prefix;
        command.push_back(TARVEX_SERVER_BINARY);
        command.push_back("--plan");
        test::ProcessOptions options{dir_.path(), std::nullopt};
        // The sanitizer runtime wants to be the first library; the watch comes first here.
        options.environment = {
            std::string("LD_PRELOAD=") + TARVEX_BIND_WATCH_LIBRARY, "TARVEX_BIND_WATCH_LOG=" + watch.string(),
            "ASAN_OPTIONS=" + asan_options + (asan_options.empty() ? "" : ":") + "verify_asan_link_order=0"};
        std::string program = command.front();
        command.erase(command.begin());
        test::Process server(program, command, options);
        EXPECT_EQ(server.wait_for_exit(10s), 0) << test::read_file(server.stderr_path());
        EXPECT_EQ(test::read_file(watch), "") << "--plan bound or listened";
        EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
        EXPECT_EQ(test::read_file(server.stderr_path()), "");
        return test::read_file(server.stdout_path());
    }

    // Proves that the watch sees a bind at all: a program that binds leaves a record.
    void expect_watch_sees_binds() {
        std::filesystem::path watch = watch_dir_ / "client-binds";
        test::ProcessOptions options{dir_.path(), std::nullopt};
        options.environment = {std::string("LD_PRELOAD=") + TARVEX_BIND_WATCH_LIBRARY,
                               "TARVEX_BIND_WATCH_LOG=" + watch.string(), "ASAN_OPTIONS=verify_asan_link_order=0"};
        test::Process client(TARVEX_CLIENT_BINARY, {"0:localhost:1"}, options);
        EXPECT_TRUE(test::wait_until([&] { return !test::read_file(watch).empty(); }, 10s));
        client.interrupt();
        client.wait_for_exit(5s);
    }

    test::TempDir dir_;
    test::TempDir watch_dir_;
    std::vector<net::Socket> listeners_;
};

TEST_F(PlanBinary, PrintsWhatTheLoopWouldDoForEachLayout) {
    struct Listener {
        int family;
        const char* address;
        bool dual_stack;
    };
    struct Layout {
        const char* name;
        int port;
        std::vector<Listener> listeners;
        const char* expected;  // BRIDGE REASON
    };
    const Layout layouts[] = {
        {"0.0.0.0", 2000, {{AF_INET, "0.0.0.0", false}}, "[::] wildcard"},
        {"127.0.0.1", 2001, {{AF_INET, "127.0.0.1", false}}, "[::1] loopback"},
        {"both", 2002, {{AF_INET, "0.0.0.0", false}, {AF_INET, "127.0.0.1", false}}, "[::1] loopback"},
        {"127.0.0.1 beside an interface address",
         2003,
         {{AF_INET, "127.0.0.1", false}, {AF_INET, "192.0.2.1", false}},
         "[::1] loopback"},
        {"an interface address alone", 2004, {{AF_INET, "192.0.2.1", false}}, "[::1] unreachable"},
        {"an IPv6 listener on the port", 2005, {{AF_INET, "0.0.0.0", false}, {AF_INET6, "::1", false}}, "- ipv6"},
        {"a dual-stack listener", 2006, {{AF_INET6, "::", true}}, "- ipv6"},
        {"an IPv6 listener alone", 2007, {{AF_INET6, "::", false}}, "- ipv6"},
    };
    // Opened in reverse port order: the plan sorts.
    for (auto layout = std::rbegin(layouts); layout != std::rend(layouts); ++layout) {
        for (const Listener& listener : layout->listeners) {
            ASSERT_NO_FATAL_FAILURE(listen_on(listener.family, listener.address, layout->port, listener.dual_stack))
                << layout->name;
        }
    }
    std::string table = plan();
    std::vector<std::string> expected{"PORT BRIDGE REASON"};
    for (const Layout& layout : layouts) expected.push_back(std::to_string(layout.port) + " " + layout.expected);
    expected.push_back(pool_row);
    EXPECT_EQ(script_columns(table), expected) << table;
    // The fixed columns line up for a person too.
    EXPECT_NE(table.find("2001   [::1]  loopback     tcp   127.0.0.1:2001 reaches a loopback-only listener\n"),
              std::string::npos)
        << table;
    expect_watch_sees_binds();
}

TEST_F(PlanBinary, NoListenersIsTheHeaderAndTheSourceAlone) {
    EXPECT_EQ(script_columns(plan()), (std::vector<std::string>{"PORT BRIDGE REASON", pool_row}));
}

// Port 80 is bridged only by a process that may bind it: the server with its privilege,
// and not the same server without CAP_NET_BIND_SERVICE.
TEST_F(PlanBinary, PortBelowTheUnprivilegedOnesNeedsThePrivilege) {
    if (!sys::may_bind_port(80)) GTEST_SKIP() << "this test process may not bind port 80 itself";
    ASSERT_NO_FATAL_FAILURE(listen_on(AF_INET, "127.0.0.1", 80));
    ASSERT_NO_FATAL_FAILURE(listen_on(AF_INET, "0.0.0.0", 8080));
    {
        // Ports below 1024 are privileged here whatever the host set (a new network
        // namespace starts with 1024; writing it needs the namespace's owner).
        std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "1024\n";
    }
    std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 0;
    start_file >> start;
    EXPECT_EQ(script_columns(plan()),
              (std::vector<std::string>{"PORT BRIDGE REASON", "80 [::1] loopback", "8080 [::] wildcard", pool_row}));

    if (start <= 80) GTEST_SKIP() << "ports from " << start << " need no privilege in this namespace";
    const char* setpriv = "/usr/bin/setpriv";
    if (!std::filesystem::exists(setpriv)) GTEST_SKIP() << "no setpriv to drop CAP_NET_BIND_SERVICE with";
    std::string table = plan({setpriv, "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service", "--"});
    EXPECT_EQ(script_columns(table),
              (std::vector<std::string>{"PORT BRIDGE REASON", "80 - privileged", "8080 [::] wildcard", pool_row}))
        << table;
}

// Beside a running server, a plan shows each of its bridges as the bridge it is, with
// the reason that server had, found by the bridge's owner: a service that listens on
// 0.0.0.0 and, IPv6-only, on [::] of its own (as sshd does) looks the same, and is served.
TEST_F(PlanBinary, BesideARunningServerItsBridgesShowAsBridges) {
    listen_on(AF_INET, "0.0.0.0", 2101);
    listen_on(AF_INET, "127.0.0.1", 2102);
    listen_on(AF_INET, "127.0.0.2", 2103);
    listen_on(AF_INET, "0.0.0.0", 2104);
    listen_on(AF_INET6, "::", 2104);
    // A UDP service, bridged and told from a service by its owner likewise.
    listeners_.push_back(net::bind_datagram(net::Family::ipv4, "0.0.0.0", 2105));
    const std::vector<std::string> alone{"PORT BRIDGE REASON",
                                         "2101 [::] wildcard",
                                         "2102 [::1] loopback",
                                         "2103 [::1] unreachable",
                                         "2104 - ipv6",
                                         "2105 [::] wildcard",
                                         pool_row};
    EXPECT_EQ(script_columns(plan()), alone);

    test::TempDir server_dir;
    auto server = test::start_server(test::ProcessOptions{server_dir.path(), std::nullopt});
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::vector<int> bridged{2101, 2102, 2103};
            ListeningPorts ports = get_listening_ports();
            std::vector<int> ipv6 = ports.ipv6;
            return std::includes(ipv6.begin(), ipv6.end(), bridged.begin(), bridged.end()) &&
                   std::binary_search(ports.udp_ipv6.begin(), ports.udp_ipv6.end(), 2105);
        },
        10s))
        << test::read_file(server_dir / "tarvexserver.log");
    EXPECT_EQ(script_columns(plan()), alone);

    // A plan that may not look at the server's sockets says so, and shows what it sees.
    const char* setpriv = "/usr/bin/setpriv";
    if (::geteuid() == 0 && std::filesystem::exists(setpriv)) {
        test::TempDir other_dir;
        std::filesystem::permissions(other_dir.path(), std::filesystem::perms::all);
        test::Process unprivileged(
            setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TARVEX_SERVER_BINARY, "--plan"},
            test::ProcessOptions{other_dir.path(), std::nullopt});
        EXPECT_EQ(unprivileged.wait_for_exit(10s), 0);
        // One line, naming every tarvexserver it cannot look at (those of other namespaces too).
        std::string said = test::read_file(unprivileged.stderr_path());
        EXPECT_TRUE(said.starts_with("tarvexserver: cannot look at the sockets of the running tarvexserver (process "))
            << said;
        EXPECT_TRUE(
            said.ends_with(") - if it serves this network, its bridges show as IPv6 listeners; run the plan "
                           "as its user or as root\n"))
            << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        std::string pid = std::to_string(server->id());
        EXPECT_TRUE(said.find("(process " + pid + ",") != std::string::npos ||
                    said.find("(process " + pid + ")") != std::string::npos ||
                    said.find(", " + pid + ",") != std::string::npos ||
                    said.find(", " + pid + ")") != std::string::npos)
            << said;
        EXPECT_EQ(script_columns(test::read_file(unprivileged.stdout_path())),
                  (std::vector<std::string>{"PORT BRIDGE REASON", "2101 - ipv6", "2102 - ipv6", "2103 - ipv6",
                                            "2104 - ipv6", "2105 - ipv6",
                                            // The running server, root here, added the pool's route.
                                            pool_row}));
    }
    server->interrupt();
    EXPECT_EQ(server->wait_for_exit(5s), 0);
}

}  // namespace
}  // namespace tarvex
