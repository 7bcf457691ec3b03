// The real tarvexserver, black-box, with the operator's options, on every target (under
// Wine the Windows build's): --only and --exclude choose the bridged ports and --plan says
// why a port is left out; a client outside --allow is closed without a connect to the
// service while one inside is served; on a --proxy-protocol port the service reads the
// PROXY header of the real client before the client's first byte; a malformed option ends
// the program with status 2 before it opens its log. The Linux tests in tests/posix/ go
// further (floods, --max-per-network, nginx); these are the core cases, shared by one
// server (under Wine one takes about 10 s to start). Like the server following listeners,
// this runs only in a private network whose loopback carries fd00::1 and fd00::2, and
// under Wine alone (the server acts on every listener of its network).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

// The address the remote clients reach the bridges at, and the client there that --allow
// names; the other one is outside every allowed prefix.
const std::string bridge_host = "fd00::1";
const std::string allowed_client = "fd00::1";
const std::string refused_client = "fd00::2";

std::string p(int port) {
    return std::to_string(port);
}

// The connection from `source` is accepted and then ended by the server, unserved.
bool closed_unserved(const std::string& source, int port) {
    net::Socket connection = test::connect_from(source, bridge_host, port);
    if (!connection.is_open()) return false;
    try {
        net::send_all(connection, "hello", 5);
    } catch (const SystemError&) {
        return true;  // reset already
    }
    test::Received back = test::receive_to_end(connection, 3000ms);
    return back.ended() && back.head.empty();
}

// The PROXY headers for a client [client]:client_port that reached [bridge]:bridge_port,
// written out here from the protocol's layout (the server's own writer is not asked).
std::string v2_header(const std::string& client, int client_port, const std::string& bridge, int bridge_port) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += "\x21\x21";
    header += std::string("\x00\x24", 2);  // 36 bytes follow
    for (const std::string& address : {client, bridge}) {
        std::array<std::uint8_t, 16> octets = net::numeric_address(Family::ipv6, address, 0).ipv6_octets();
        header.append(reinterpret_cast<const char*>(octets.data()), octets.size());
    }
    for (int port : {client_port, bridge_port}) {
        header += static_cast<char>(port >> 8);
        header += static_cast<char>(port & 0xFF);
    }
    return header;
}
std::string v1_header(const std::string& client, int client_port, const std::string& bridge, int bridge_port) {
    return "PROXY TCP6 " + client + " " + bridge + " " + p(client_port) + " " + p(bridge_port) + "\r\n";
}

// Services that record how each connection starts, then answer "ok" and wait for its
// end: its first `count` bytes, or (v1) its first line and `count` bytes after it.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> first;
};
void answer(net::Socket& connection, const std::shared_ptr<Heard>& heard, std::string head) {
    {
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->first.push_back(std::move(head));
    }
    net::send_all(connection, "ok", 2);
    test::receive_to_end(connection, 5000ms);
}
test::Service::Handler first_bytes(std::shared_ptr<Heard> heard, std::size_t count) {
    return [heard, count](net::Socket& connection) {
        answer(connection, heard, test::receive(connection, count, 5000ms).head);
    };
}
test::Service::Handler line_then_bytes(std::shared_ptr<Heard> heard, std::size_t count) {
    return [heard, count](net::Socket& connection) {
        std::string head;
        char byte;
        while (head.size() < 256 && !head.ends_with("\r\n") && net::receive_some(connection, &byte, 1) == 1) {
            head += byte;
        }
        answer(connection, heard, head + test::receive(connection, count, 5000ms).head);
    };
}

// What the clients send after the header.
const std::string client_bytes = "hello";

// A command line the server refuses, run beside the others before the server starts.
struct RefusedRun {
    std::vector<std::string> arguments;
    std::unique_ptr<test::TempDir> dir;
    std::unique_ptr<test::Process> process;
};

class ServerWithOptions : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        not_here_ = test::private_network_with_addresses({bridge_host, refused_client});
        // The first scan comes at once only when the clock has passed the scan period.
        if (not_here_.empty() && sys::monotonic_seconds() < 3)
            not_here_ = "the system has been up less than a scan period";
        if (!not_here_.empty()) return;

        served_ = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo());
        excluded_ = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo());
        not_named_ = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0, test::echo());
        heard_v2_ = std::make_shared<Heard>();
        heard_v1_ = std::make_shared<Heard>();
        proxied_v2_ = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0,
                                                      first_bytes(heard_v2_, 52 + client_bytes.size()));
        proxied_v1_ = std::make_unique<test::Service>(Family::ipv4, "0.0.0.0", 0,
                                                      line_then_bytes(heard_v1_, client_bytes.size()));
        arguments_ = {
            "--only",           p(served_->port()) + "," + p(excluded_->port()) + "," + p(proxied_v2_->port()),
            "--only",           p(proxied_v1_->port()),
            "--exclude",        p(excluded_->port()),
            "--allow",          allowed_client,
            "--proxy-protocol", p(proxied_v2_->port()) + "," + p(proxied_v1_->port()) + ":v1"};

        // The refused lines and the plan at once (each a program start, slow under Wine);
        // none of them binds anything, so the plan lists the test's services alone.
        for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{{"--exclude", "80-"},
                                                                                        {"--allow", "2001:db8::1/32"},
                                                                                        {"--proxy-protocol", "80:v3"},
                                                                                        {"--alow", "::/0"}}) {
            auto dir = std::make_unique<test::TempDir>();
            auto process = std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments,
                                                           test::ProcessOptions{dir->path(), std::nullopt});
            refused_.push_back({std::move(arguments), std::move(dir), std::move(process)});
        }
        dir_ = std::make_unique<test::TempDir>();
        std::vector<std::string> plan_arguments = arguments_;
        plan_arguments.insert(plan_arguments.begin(), "--plan");
        test::TempDir plan_dir;
        test::Process planner(TARVEX_SERVER_BINARY, plan_arguments,
                              test::ProcessOptions{plan_dir.path(), std::nullopt});
        plan_status_ = planner.wait_for_exit(60s);
        // A Windows program's standard output ends its lines with CR LF.
        plan_ = test::read_file(planner.stdout_path());
        std::erase(plan_, '\r');
        plan_errors_ = test::read_file(planner.stderr_path());

        server_ = std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments_,
                                                  test::ProcessOptions{dir_->path(), std::nullopt});
        // The first scan bridges every port it will: the others were passed over.
        std::vector<int> bridged_ports = {served_->port(), proxied_v2_->port(), proxied_v1_->port()};
        bool bridged = test::wait_until(
            [&] {
                std::vector<test::Record> found = records();
                return std::all_of(bridged_ports.begin(), bridged_ports.end(), [&](int port) {
                    return test::count_records(found, "INFO", "found new ipv4-only port " + p(port)) == 1;
                });
            },
            30s);
        try {
            for (int port : bridged_ports) test::connect_with_retry(Family::ipv6, "::1", port, 5s);
        } catch (const SystemError&) {
            bridged = false;
        }
        if (!bridged) start_failure_ = "no bridge for the services\n" + log();
    }

    static void TearDownTestSuite() {
        if (server_) {
            EXPECT_TRUE(server_->running()) << log();
            server_->interrupt();
            EXPECT_EQ(server_->wait_for_exit(10s), 0) << log();
        }
        server_.reset();
        refused_.clear();
        for (auto* service : {&served_, &excluded_, &not_named_, &proxied_v2_, &proxied_v1_}) service->reset();
        dir_.reset();
    }

    void SetUp() override {
        if (!not_here_.empty()) GTEST_SKIP() << "tarvexserver runs only in a private network: " << not_here_;
        ASSERT_TRUE(start_failure_.empty()) << start_failure_;
        ASSERT_TRUE(server_->running()) << log();
    }

    static std::vector<test::Record> records() { return test::read_records(*dir_ / "tarvexserver.log"); }
    static std::string log() { return test::summarize(records()); }

    static inline std::string not_here_;
    static inline std::string start_failure_;
    static inline std::vector<std::string> arguments_;
    static inline std::unique_ptr<test::Service> served_, excluded_, not_named_, proxied_v2_, proxied_v1_;
    static inline std::shared_ptr<Heard> heard_v2_, heard_v1_;
    static inline std::vector<RefusedRun> refused_;
    static inline std::optional<int> plan_status_;
    static inline std::string plan_, plan_errors_;
    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::unique_ptr<test::Process> server_;
};

// Each malformed line ends at once with its reason and the usage line, status 2, before
// the log is opened (so before anything is bound: the options are read first).
TEST_F(ServerWithOptions, MalformedOptionEndsWithStatusTwoBeforeTheLog) {
    for (RefusedRun& run : refused_) {
        SCOPED_TRACE(run.arguments[0] + " " + run.arguments[1]);
        EXPECT_EQ(run.process->wait_for_exit(30s), 2);
        std::string errors = test::read_file(run.process->stderr_path());
        EXPECT_EQ(errors.rfind("tarvexserver: ", 0), 0u) << errors;
        EXPECT_NE(errors.find("usage: tarvexserver "), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(*run.dir / "tarvexserver.log"));
    }
}

// --plan, given the server's options, names the ports left out and says which option did.
TEST_F(ServerWithOptions, PlanSaysWhyAPortIsLeftOut) {
    ASSERT_EQ(plan_status_, 0) << plan_errors_;
    auto row = [](int port, const std::string& rest) {
        return "\n" + p(port) + std::string(7 - p(port).size(), ' ') + rest;
    };
    for (const std::string& expected :
         {row(excluded_->port(), "-      excluded     tcp   --exclude names the port\n"),
          row(not_named_->port(), "-      excluded     tcp   --only does not name the port\n"),
          row(served_->port(), "[::]   wildcard     tcp   127.0.0.1:" + p(served_->port()) +
                                   " reaches a listener on 0.0.0.0; clients in " + allowed_client + ", ::1 alone\n"),
          row(proxied_v2_->port(), "[::]   wildcard     tcp   127.0.0.1:" + p(proxied_v2_->port()) +
                                       " reaches a listener on 0.0.0.0; PROXY v2 header to the service; clients in " +
                                       allowed_client + ", ::1 alone\n")}) {
        EXPECT_NE(plan_.find(expected), std::string::npos) << "no line" << expected << "in\n" << plan_;
    }
}

// The server bridges the ports --only names less those of --exclude, and no other.
TEST_F(ServerWithOptions, OnlyAndExcludeChooseTheBridgedPorts) {
    net::Socket client = test::connect_with_retry(Family::ipv6, "::1", served_->port(), 5s);
    EXPECT_TRUE(test::round_trip(client, "through ::1"));
    for (int port : {excluded_->port(), not_named_->port()}) {
        EXPECT_TRUE(test::is_refused(test::connect_failure(Family::ipv6, "::1", port))) << port << " bridged";
        EXPECT_TRUE(test::is_refused(test::connect_failure(Family::ipv6, bridge_host, port))) << port << " bridged";
        EXPECT_EQ(test::count_records(records(), "INFO", "found new ipv4-only port " + p(port)), 0) << log();
    }
}

// The client that --allow names is served, and ::1 always; the other is closed without a
// connection to the service, and the refusal is written.
TEST_F(ServerWithOptions, AllowServesItsClientAndRefusesTheOther) {
    for (const std::string& client : {allowed_client, std::string("::1")}) {
        net::Socket connection = test::connect_from(client, client == "::1" ? "::1" : bridge_host, served_->port());
        ASSERT_TRUE(connection.is_open()) << client;
        EXPECT_TRUE(test::round_trip(connection, "hello from " + client)) << client;
    }
    int accepted_before = served_->accepted();
    EXPECT_TRUE(closed_unserved(refused_client, served_->port()));
    EXPECT_EQ(served_->accepted(), accepted_before) << refused_client << " reached the service";
    auto refusal_written = [] {
        for (const test::Record& record : records()) {
            if (record.message.rfind("refused ('" + refused_client + "', ", 0) == 0 &&
                record.message.find("outside every allowed prefix") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(test::wait_until(refusal_written, 5s)) << log();
}

// On a --proxy-protocol port the service reads the header for the real client and the
// bridge address it reached, then the client's bytes.
TEST_F(ServerWithOptions, ProxyHeaderComesBeforeTheClientsBytes) {
    struct Row {
        const char* version;
        test::Service* service;
        std::shared_ptr<Heard> heard;
        std::string (*header)(const std::string&, int, const std::string&, int);
    };
    for (const Row& row :
         {Row{"v2", proxied_v2_.get(), heard_v2_, v2_header}, Row{"v1", proxied_v1_.get(), heard_v1_, v1_header}}) {
        SCOPED_TRACE(row.version);
        net::Socket client = test::connect_from(allowed_client, bridge_host, row.service->port());
        ASSERT_TRUE(client.is_open());
        std::string expected =
            row.header(allowed_client, net::local_port(client), bridge_host, row.service->port()) + client_bytes;
        net::send_all(client, client_bytes.data(), client_bytes.size());
        // The service answers once it has read as many bytes as the header and the client's.
        EXPECT_EQ(test::receive(client, 2, 5000ms).head, "ok");
        std::lock_guard<std::mutex> lock(row.heard->mutex);
        EXPECT_EQ(std::count(row.heard->first.begin(), row.heard->first.end(), expected), 1)
            << testing::PrintToString(row.heard->first);
    }
}

}  // namespace
}  // namespace tarvex
