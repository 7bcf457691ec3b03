// What both real programs must do alike as relays, black-box, each in a private network
// namespace: carry a large transfer both ways intact, carry a half-close through with
// the whole reply, and survive running out of descriptors. The server relays from
// [::1]:port to the test's IPv4 service on 127.0.0.1 at the same port; the client from
// 127.0.0.1 at its local port to the test's IPv6 service on ::1, named "tarvex-remote"
// in the namespace's own /etc/hosts.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/os/system.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::Record;

// Nothing else listens in the private namespace, so a fixed local port is free.
constexpr int client_local_port = 18000;

using test::mib;
using test::p;

enum class Program { server, client };

const char* name_of(Program program) {
    return program == Program::server ? "tarvexserver" : "tarvexclient";
}

void PrintTo(Program program, std::ostream* out) {
    *out << name_of(program);
}

class RelayBinary : public testing::TestWithParam<Program> {
   protected:
    void SetUp() override {
        if (server()) {
            std::string unavailable = test::server_test_unavailable(true);
            if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        } else {
            std::string unavailable = test::client_test_unavailable({"::1 tarvex-remote\n127.0.0.1 localhost\n"});
            if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        }
    }

    bool server() const { return GetParam() == Program::server; }

    // A service of the test's own for the program to relay to.
    std::unique_ptr<test::Service> open_service(test::Service::Handler handler) const {
        return server() ? std::make_unique<test::Service>(Family::ipv4, "127.0.0.1", 0, std::move(handler))
                        : std::make_unique<test::Service>(Family::ipv6, "::1", 0, std::move(handler));
    }

    // Starts the program, in a fresh working directory, relaying to the service on
    // `service_port`, and waits until its way in takes connections.
    void start(int service_port, std::optional<int> descriptor_limit = std::nullopt) {
        program_.reset();
        dir_ = std::make_unique<test::TempDir>();
        test::ProcessOptions options{dir_->path(), descriptor_limit};
        if (server()) {
            log_ = *dir_ / "tarvexserver.log";
            way_in_port_ = service_port;
            program_ = test::start_server(options);
            ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + p(service_port), 10s))
                << test::summarize(records());
        } else {
            log_ = *dir_ / "tarvexclient.log";
            way_in_port_ = client_local_port;
            std::string argument = p(client_local_port) + ":tarvex-remote:" + p(service_port);
            program_ =
                std::make_unique<test::Process>(TARVEX_CLIENT_BINARY, std::vector<std::string>{argument}, options);
            ASSERT_TRUE(
                test::wait_for_record(log_, "INFO", p(client_local_port) + " tarvex-remote " + p(service_port), 5s))
                << test::summarize(records());
        }
        ASSERT_NO_THROW(test::connect_with_retry(way_in_family(), way_in_host(), way_in_port_, 5s));
    }

    Family way_in_family() const { return server() ? Family::ipv6 : Family::ipv4; }
    std::string way_in_host() const { return server() ? "::1" : "127.0.0.1"; }
    // A new connection to the program, as an application would make it.
    net::Socket connect_in() const {
        return server() ? net::connect_ipv6_host("::1", way_in_port_) : net::connect_ipv4("127.0.0.1", way_in_port_);
    }

    // The record of the accept of `connection`: (level, message).
    std::pair<std::string, std::string> accept_record(const net::Socket& connection) const {
        std::string peer_port = p(net::local_port(connection));
        if (server()) {
            return {"INFO", "accept from ('::1', " + peer_port + ", 0, 0) for socket on port " + p(way_in_port_)};
        }
        return {"DEBUG", "addr: ('127.0.0.1', " + peer_port + ")"};
    }
    std::string accept_failure_message() const {
        return server() ? "accept exception on port " + p(way_in_port_) : "accept exception";
    }
    std::string outbound_failure_message() const {
        return server() ? "failed to connect to local ipv4 socket. errno is " + p(EMFILE)
                        : "failed to connect to remote ipv6 socket";
    }

    // The program's end on the console interrupt: the server ends with success (here on
    // SIGINT); the client ends as every failure ends it (here on SIGTERM), one critical
    // record naming the interrupt, on the console and in the log, and status 1.
    void expect_end_on_interrupt() {
        ASSERT_TRUE(program_->running()) << test::summarize(records());
        if (server()) {
            program_->interrupt();
            EXPECT_EQ(program_->wait_for_exit(5s), 0);
            EXPECT_EQ(test::count_records(records(), "CRITICAL", "unhandled exception"), 0)
                << test::summarize(records());
            return;
        }
        program_->terminate();
        EXPECT_EQ(program_->wait_for_exit(5s), 1);
        for (const std::filesystem::path& where : {log_, program_->stderr_path()}) {
            std::vector<Record> critical =
                test::records_named(test::read_records(where), "CRITICAL", "unhandled exception");
            ASSERT_EQ(critical.size(), 1u) << where << "\n" << test::summarize(test::read_records(where));
            EXPECT_NE(test::trace_text(critical[0]).find("ConsoleInterrupt"), std::string::npos)
                << test::trace_text(critical[0]);
        }
    }

    std::vector<Record> records() const { return test::read_records(log_); }

    std::unique_ptr<test::TempDir> dir_;
    std::filesystem::path log_;
    std::unique_ptr<test::Process> program_;
    int way_in_port_ = 0;
};

TEST_P(RelayBinary, LargeTransferBothWaysIntact) {
    std::unique_ptr<test::Service> service = open_service(test::echo());
    ASSERT_NO_FATAL_FAILURE(start(service->port()));

    const std::uint64_t size = 64 * mib;
    net::Socket application = connect_in();
    test::Received echoed = test::exchange(application, 11, size, 60s);
    EXPECT_TRUE(echoed.end_of_stream) << "timed out: " << echoed.timed_out << ", failed: " << echoed.failed;
    EXPECT_EQ(echoed.digest, test::pattern_digest(11, size)) << echoed.digest.size() << " bytes came back";
    auto [level, message] = accept_record(application);
    EXPECT_TRUE(test::wait_for_record(log_, level, message, 5s)) << test::summarize(records());
    expect_end_on_interrupt();
}

TEST_P(RelayBinary, HalfClosingApplicationGetsTheWholeReply) {
    auto requests = std::make_shared<test::Requests>();
    std::unique_ptr<test::Service> service = open_service(test::reply_after_end(5, 16 * mib, requests));
    ASSERT_NO_FATAL_FAILURE(start(service->port()));

    net::Socket application = connect_in();
    test::send_pattern(application, 4, mib);
    net::shutdown_send(application);
    test::Received reply = test::receive_to_end(application, 30s);
    EXPECT_TRUE(reply.end_of_stream);
    EXPECT_EQ(reply.digest, test::pattern_digest(5, 16 * mib)) << reply.digest.size() << " bytes of the reply came";
    {
        std::lock_guard<std::mutex> lock(requests->mutex);
        // Besides the empty request of the connection that proved the way open.
        EXPECT_EQ(std::count(requests->digests.begin(), requests->digests.end(), test::pattern_digest(4, mib)), 1);
    }
    // The server writes no debug records; the client says how its pair ended.
    if (!server()) {
        EXPECT_TRUE(test::wait_for_record(log_, "DEBUG", "shutdown2", 5s)) << test::summarize(records());
    }
    expect_end_on_interrupt();
}

TEST_P(RelayBinary, DescriptorExhaustionIsSurvived) {
    // Descriptors run out either at the accept or at the outbound socket, depending on
    // whether the free count is even or odd; two limits one apart see both. The server's
    // connection whose outbound socket finds none waits for one; the client's, whose
    // remote is looked up, is closed.
    bool accept_failed = false;
    bool outbound_failed = false;
    bool outbound_waited = false;
    std::unique_ptr<test::Service> service = open_service(test::echo());
    for (int limit : {24, 25}) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        ASSERT_NO_FATAL_FAILURE(start(service->port(), limit));

        test::Exhaustion exhausted = test::exhaust_descriptors(way_in_family(), way_in_host(), way_in_port_, 64);
        ASSERT_NE(exhausted.refusal, test::Refusal::none) << "descriptors never ran out";
        ASSERT_GE(exhausted.held.size(), 2u);
        const std::string waits =
            "out of descriptors - a connection to 127.0.0.1:" + p(service->port()) + " waits for its socket";
        if (server() && test::count_records(records(), "ERROR", waits) > 0) {
            outbound_waited = true;
            EXPECT_EQ(exhausted.refusal, test::Refusal::left_waiting) << test::summarize(records());
            std::vector<Record> waiting = test::records_named(records(), "ERROR", waits);
            EXPECT_NE(test::trace_text(waiting[0]).find("SystemError: socket ipv4"), std::string::npos)
                << test::trace_text(waiting[0]);
            // It waits ahead of the backlog: no accept is tried meanwhile, and so no
            // record of one.
            EXPECT_FALSE(test::wait_for_record(log_, "ERROR", accept_failure_message(), 1500ms))
                << test::summarize(records());
            EXPECT_EQ(test::count_records(records(), "ERROR", outbound_failure_message()), 0)
                << test::summarize(records());
            // One pair that ends gives it the descriptor it waits for.
            std::string its_ping = "ping " + std::to_string(exhausted.held.size());
            exhausted.held.pop_back();
            EXPECT_EQ(test::receive(exhausted.refused, its_ping.size(), 5s).head, its_ping)
                << test::summarize(records());
        } else if (exhausted.refusal == test::Refusal::left_waiting) {
            accept_failed = true;
            // The accept is retried about once a second, not in a spin.
            const std::string message = accept_failure_message();
            ASSERT_TRUE(test::wait_for_record(log_, "ERROR", message, 10s, 3)) << test::summarize(records());
            std::vector<Record> failures = test::records_named(records(), "ERROR", message);
            EXPECT_NE(test::trace_text(failures[0]).find("SystemError: accept"), std::string::npos)
                << test::trace_text(failures[0]);
            for (double gap : test::gaps_between(failures)) EXPECT_GE(gap, 0.5);
            // Once descriptors are free again the waiting connection is served.
            std::string its_ping = "ping " + std::to_string(exhausted.held.size());
            exhausted.held.pop_back();
            exhausted.held.pop_back();
            EXPECT_EQ(test::receive(exhausted.refused, its_ping.size(), 10s).head, its_ping);
        } else {
            outbound_failed = true;
            EXPECT_TRUE(test::wait_for_record(log_, "ERROR", outbound_failure_message(), 5s))
                << test::summarize(records());
            exhausted.held.pop_back();
            ASSERT_TRUE(test::wait_until(
                [&] {
                    net::Socket again = connect_in();
                    return test::round_trip(again, "again", 2s);
                },
                10s));
        }
        expect_end_on_interrupt();
    }
    EXPECT_TRUE(accept_failed);
    if (server()) {
        EXPECT_TRUE(outbound_waited);
    } else {
        EXPECT_TRUE(outbound_failed);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, RelayBinary, testing::Values(Program::server, Program::client),
                         [](const testing::TestParamInfo<Program>& param_info) {
                             return std::string(name_of(param_info.param));
                         });

}  // namespace
}  // namespace tarvex
