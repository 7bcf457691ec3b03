// The real tarvexclient, black-box, in a private network namespace with its own
// /etc/hosts: "tarvex-remote" is ::1 and "tarvex-v4only" has an IPv4 address only. The
// remote services are the test's own IPv6 listeners.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/os/system.h"
#include "common/version.h"
#include "tests/posix/blackbox.h"
#include "tests/posix/peer_link.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::Record;

// Nothing else listens in the private namespace, so fixed local ports are free.
constexpr int local_port = 18000;

using test::mib;
using test::p;

class ClientBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::client_test_unavailable(
            {"::1 tarvex-remote\n127.0.0.1 tarvex-v4only localhost\nfd01::2 tarvex-vanishing\n"
             "::ffff:127.0.0.1 tarvex-mapped\n"});
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    void start_client(const std::vector<std::string>& arguments, std::optional<int> descriptor_limit = std::nullopt) {
        client_ = std::make_unique<test::Process>(TARVEX_CLIENT_BINARY, arguments,
                                                  test::ProcessOptions{dir_.path(), descriptor_limit});
    }

    // Starts the client for `remote_port` and waits until it listens.
    void start_forwarding(const std::string& host, long long remote_port, int local = local_port) {
        start_forwarding(host, p(remote_port), local);
    }
    void start_forwarding(const std::string& host, const std::string& remote_port, int local) {
        start_client({p(local) + ":" + host + ":" + remote_port});
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", p(local) + " " + host + " " + remote_port, 5s))
            << test::summarize(records());
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", local, 5s));
    }

    net::Socket connect_application(int local = local_port) { return net::connect_ipv4("127.0.0.1", local); }

    // The client ends as every failure ends it: one critical record, status 1.
    void expect_ended_by(const std::string& kind) {
        EXPECT_EQ(client_->wait_for_exit(5s), 1);
        for (const std::filesystem::path& where : {log_, client_->stderr_path()}) {
            std::vector<Record> critical =
                test::records_named(test::read_records(where), "CRITICAL", "unhandled exception");
            ASSERT_EQ(critical.size(), 1u) << where << "\n" << test::summarize(test::read_records(where));
            EXPECT_NE(test::trace_text(critical[0]).find(kind), std::string::npos) << test::trace_text(critical[0]);
        }
    }

    std::vector<Record> records() { return test::read_records(log_); }
    int count(std::string_view level, std::string_view message) {
        return test::count_records(records(), level, message);
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexclient.log";
    std::unique_ptr<test::Process> client_;
};

struct StartCase {
    std::vector<std::string> arguments;
    enum { fails_at_start, fails_at_bind, runs } outcome;
    const char* info;   // the "%s %s %s" record; nullptr: any text
    const char* trace;  // what the critical record's trace names
};

TEST_F(ClientBinary, ArgumentTable) {
    const StartCase cases[] = {
        {{}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{""}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"1:2"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"::1:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"a:h:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"1.5:h:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"80:h:"}, StartCase::fails_at_start, nullptr, "ParseError"},
        // A bracket starts a literal: it must close, hold something and end the host.
        {{"1:[::1:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"1:[]:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        {{"1:[::1]x:80"}, StartCase::fails_at_start, nullptr, "ParseError"},
        // What it holds is read at start, before the listener, and needs no lookup.
        {{"18006:[tarvex-remote]:80"},
         StartCase::fails_at_bind,
         "18006 [tarvex-remote] 80",
         "SystemError: [tarvex-remote]:80: not an IPv6 address"},
        // An IPv4-mapped literal names an IPv4 host, which the client never reaches.
        {{"18009:[::ffff:127.0.0.1]:80"},
         StartCase::fails_at_bind,
         "18009 [::ffff:127.0.0.1] 80",
         "SystemError: [::ffff:127.0.0.1]:80: not an IPv6 address"},
        {{"18010:[::ffff:7f00:1]:80"},
         StartCase::fails_at_bind,
         "18010 [::ffff:7f00:1] 80",
         "SystemError: [::ffff:7f00:1]:80: not an IPv6 address"},
        {{"18007:[::1]:80"}, StartCase::runs, "18007 [::1] 80", "ConsoleInterrupt"},
        {{"18008:[fe80::1%lo]:70000"}, StartCase::runs, "18008 [fe80::1%lo] 70000", "ConsoleInterrupt"},
        // A port's range is checked where it is used: the local one at the bind.
        {{"70000:h:80"}, StartCase::fails_at_bind, "70000 h 80", "SystemError: bind 127.0.0.1:70000"},
        {{"-1:h:80"}, StartCase::fails_at_bind, "-1 h 80", "SystemError: bind 127.0.0.1:-1"},
        // The value is written whole, however long, and so is the failure's.
        {{"099999999999999999999:h:80"},
         StartCase::fails_at_bind,
         "99999999999999999999 h 80",
         "SystemError: bind 127.0.0.1:99999999999999999999: port must be 0-65535"},
        {{" +18001 :tarvex-remote: 0080 "}, StartCase::runs, "18001 tarvex-remote 80", "ConsoleInterrupt"},
        {{"18002::80"}, StartCase::runs, "18002  80", "ConsoleInterrupt"},
        {{"18003:h%s:70000", "further arguments are ignored"}, StartCase::runs, "18003 h%s 70000", "ConsoleInterrupt"},
        {{"18004:h:-99999999999999999999"}, StartCase::runs, "18004 h -99999999999999999999", "ConsoleInterrupt"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(no argument)" : "\"" + c.arguments[0] + "\"");
        std::filesystem::remove(log_);
        std::filesystem::remove(dir_ / "stderr.txt");
        start_client(c.arguments);
        if (c.outcome == StartCase::runs) {
            ASSERT_TRUE(test::wait_for_record(log_, "INFO", c.info, 5s)) << test::summarize(records());
            EXPECT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", std::stoi(c.info), 5s));
            client_->terminate();
        }
        expect_ended_by(c.trace);
        std::vector<std::string> got = test::messages_of(records());
        std::vector<std::string> expected{"INFO: " + std::string(40, '*'),
                                          std::string("INFO: starting tarvexclient v") + version};
        if (c.outcome == StartCase::fails_at_start) {
            expected.push_back("CRITICAL: unhandled exception");
            EXPECT_EQ(got, expected);
        } else {
            ASSERT_GE(got.size(), 4u) << test::summarize(records());
            EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), expected);
            EXPECT_EQ(got[2], c.info ? "INFO: " + std::string(c.info) : got[2]);
            EXPECT_EQ(got[2].rfind("INFO: ", 0), 0u) << got[2];
            EXPECT_EQ(got.back(), "CRITICAL: unhandled exception");
        }
    }
}

TEST_F(ClientBinary, StandardErrorThatNobodyReadsLosesOnlyTheConsoleRecords) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    client_ = std::make_unique<test::Process>(
        TARVEX_CLIENT_BINARY, std::vector<std::string>{p(local_port) + ":tarvex-remote:" + p(remote.port())},
        test::ProcessOptions{dir_.path(), std::nullopt, true});
    ASSERT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", local_port, 5s));
    net::Socket application = connect_application();
    EXPECT_TRUE(test::round_trip(application, "still relaying"));
    EXPECT_TRUE(
        test::wait_for_record(log_, "DEBUG", "addr: ('127.0.0.1', " + p(net::local_port(application)) + ")", 5s))
        << test::summarize(records());
    EXPECT_EQ(count("INFO", p(local_port) + " tarvex-remote " + p(remote.port())), 1);
    EXPECT_TRUE(client_->running());
}

TEST_F(ClientBinary, ControlCharactersInTheArgumentForgeNoRecord) {
    // A record needs colons, which split the argument: it can be forged only where the
    // whole argument is written, in the trace of its failure.
    const std::string forged = "\n2026-12-15 20:30:00,123: CRITICAL: forged\x1b[2J";
    struct Case {
        std::string argument;
        bool runs;
        std::string info;    // the "%s %s %s" record of a client that runs
        std::string traced;  // what the critical record's trace names
    };
    const Case cases[] = {
        // The host is written in the info record.
        {"18005:h\n\rCRITICAL\x1b[2J\t:80", true, "18005 h\\n\\rCRITICAL\\x1b[2J\\t 80", "ConsoleInterrupt"},
        {"1:h" + forged + ":2:3", false, "", "\"1:h\\n2026-12-15 20:30:00,123: CRITICAL: forged\\x1b[2J:2:3\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.empty() ? c.traced : c.info);
        std::filesystem::remove(log_);
        start_client({c.argument});
        std::vector<std::string> expected{"INFO: " + std::string(40, '*'),
                                          std::string("INFO: starting tarvexclient v") + version};
        if (c.runs) {
            ASSERT_TRUE(test::wait_for_record(log_, "INFO", c.info, 5s)) << test::read_file(log_);
            expected.push_back("INFO: " + c.info);
            client_->terminate();
        }
        expect_ended_by(c.traced);
        expected.push_back("CRITICAL: unhandled exception");
        for (const std::filesystem::path& where : {log_, client_->stderr_path()}) {
            EXPECT_EQ(test::messages_of(test::read_records(where)), expected) << test::read_file(where);
            EXPECT_EQ(test::read_file(where).find('\x1b'), std::string::npos) << where;
        }
    }
}

struct RemoteFailureCase {
    const char* name;
    const char* host;
    const char* remote_port;  // nullptr: a free port with nothing listening
    const char* trace;        // what each failure's trace names
};

TEST_F(ClientBinary, FailedRemoteConnectEndsThatConnectionOnly) {
    const RemoteFailureCase cases[] = {
        {"refused", "tarvex-remote", nullptr, "SystemError: connect [tarvex-remote]:"},
        {"empty host", "", nullptr, "SystemError: resolve"},
        {"IPv4 address", "127.0.0.1", nullptr, "SystemError: resolve"},
        {"name without IPv6 address", "tarvex-v4only", nullptr, "SystemError: resolve"},
        {"name with an IPv4-mapped address", "tarvex-mapped", nullptr, "SystemError: connect [tarvex-mapped]:"},
        {"remote port out of range", "tarvex-remote", "70000",
         "SystemError: connect [tarvex-remote]:70000: port must be 0-65535"},
        {"remote port beyond any integer", "tarvex-remote", "99999999999999999999",
         "SystemError: connect [tarvex-remote]:99999999999999999999: port must be 0-65535"},
        {"literal refused", "[::1]", nullptr, "SystemError: connect [::1]:"},
        {"literal with remote port out of range", "[::1]", "70000",
         "SystemError: connect [::1]:70000: port must be 0-65535"},
    };
    int index = 0;
    for (const RemoteFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        int local = local_port + 10 + index;
        int free_port = 19000 + index++;
        // Where the host could be mistaken for a reachable address, something listens
        // there: an empty host is not "::", and an IPv4 address is not taken over IPv4.
        std::optional<test::Service> decoy;
        if (std::string(c.host).empty()) decoy.emplace(Family::ipv6, "::", free_port, test::echo());
        if (std::string(c.host) == "127.0.0.1" || std::string(c.host) == "tarvex-mapped") {
            decoy.emplace(Family::ipv4, "127.0.0.1", free_port, test::echo());
        }
        std::string remote_port = c.remote_port ? c.remote_port : p(free_port);
        // The connection that proves the client listens is the first to fail.
        start_forwarding(c.host, remote_port, local);

        for (int attempt = 2; attempt <= 3; ++attempt) {
            net::Socket application = connect_application(local);
            test::Received got = test::receive_to_end(application, 5s);
            EXPECT_TRUE(got.ended());
            EXPECT_EQ(got.digest.size(), 0u);
            ASSERT_TRUE(test::wait_for_record(log_, "ERROR", "failed to connect to remote ipv6 socket", 5s, attempt))
                << test::summarize(records());
        }
        std::vector<Record> failures =
            test::records_named(records(), "ERROR", "failed to connect to remote ipv6 socket");
        EXPECT_NE(test::trace_text(failures[0]).find(c.trace), std::string::npos) << test::trace_text(failures[0]);
        EXPECT_TRUE(client_->running());
        if (decoy) {
            EXPECT_EQ(decoy->accepted(), 0) << "the host was taken for a reachable address";
        }

        if (std::string(c.name) == "refused") {
            // The service comes back: the next connection goes through.
            test::Service remote(Family::ipv6, "::1", free_port, test::echo());
            net::Socket application = connect_application(local);
            EXPECT_TRUE(test::round_trip(application, "back again"));
        }
        client_->terminate();
        expect_ended_by("ConsoleInterrupt");
    }
}

// A literal remote is connected to as it is: loopback, an address of this host, and a
// link-local one on the interface that its zone names.
TEST_F(ClientBinary, RelaysToIpv6LiteralsByteExact) {
    for (const char* address : {"fd00::1", "fe80::2"}) {
        std::string added = test::add_loopback_address(address);
        ASSERT_TRUE(added.empty()) << added;
    }
    test::Service remote(Family::ipv6, "::", 0, test::echo());
    int local = local_port + 40;
    std::uint64_t seed = 60;
    for (const char* literal : {"[::1]", "[fd00::1]", "[fe80::2%lo]"}) {
        SCOPED_TRACE(literal);
        std::filesystem::remove(log_);
        start_forwarding(literal, remote.port(), local);
        for (std::uint64_t size : {std::uint64_t{1}, 3 * mib + 7}) {
            net::Socket application = connect_application(local);
            test::Received echoed = test::exchange(application, ++seed, size, 30s);
            EXPECT_EQ(echoed.digest, test::pattern_digest(seed, size));
            EXPECT_TRUE(echoed.end_of_stream);
        }
        EXPECT_EQ(count("ERROR", "failed to connect to remote ipv6 socket"), 0) << test::summarize(records());
        client_->terminate();
        expect_ended_by("ConsoleInterrupt");
        ++local;
    }
}

TEST_F(ClientBinary, ResetPairLeavesOtherPairsIntact) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    start_forwarding("tarvex-remote", remote.port());
    net::Socket doomed = connect_application();
    net::Socket survivor = connect_application();
    ASSERT_TRUE(test::round_trip(doomed, "one"));
    ASSERT_TRUE(test::round_trip(survivor, "two"));
    // Only applications of this host can connect.
    EXPECT_EQ(test::connect_failure(Family::ipv4, "127.0.0.2", local_port), ECONNREFUSED);

    // Every remote connection but these two's (the probe's) has ended.
    ASSERT_TRUE(test::wait_until([&] { return remote.finished() == remote.accepted() - 2; }, 5s));
    test::reset_connection(doomed);
    EXPECT_TRUE(test::wait_for_record(log_, "DEBUG", "s1.recv() exception, probably closed by remote end", 5s))
        << test::summarize(records());
    // The pair ended at once: the remote side of the reset connection was closed.
    EXPECT_TRUE(test::wait_until([&] { return remote.finished() == remote.accepted() - 1; }, 5s));
    EXPECT_TRUE(test::round_trip(survivor, "still here"));
    test::Received echoed = test::exchange(survivor, 34, 4 * mib, 30s);
    EXPECT_EQ(echoed.digest, test::pattern_digest(34, 4 * mib));
    EXPECT_TRUE(client_->running());
    EXPECT_EQ(count("ERROR", "socket shutdown failed"), 0) << test::summarize(records());
}

TEST_F(ClientBinary, UrgentByteNeitherStallsTheStreamNorSpinsTheLoop) {
    test::Service remote(Family::ipv6, "::1", 0, test::echo());
    start_forwarding("tarvex-remote", remote.port());
    net::Socket application = connect_application();
    ASSERT_TRUE(test::round_trip(application, "hello"));
    int fd = static_cast<int>(application.native());
    ASSERT_EQ(::send(fd, "before", 6, 0), 6);
    ASSERT_EQ(::send(fd, "!", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(fd, "after", 5, 0), 5);
    // Every byte comes back in its place, the urgent one in line, and what follows it
    // still comes through.
    std::string echoed;
    ASSERT_TRUE(test::wait_until(
        [&] {
            test::Received got = test::receive(application, 64, 50ms);
            echoed += got.head;
            return echoed.find("after") != std::string::npos;
        },
        5s))
        << "got \"" << echoed << "\"";
    EXPECT_EQ(echoed, "before!after");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(test::round_trip(application, "more " + std::to_string(i)));
    // Reported as the exceptional condition it is, not once per spin of the loop.
    EXPECT_LE(count("DEBUG", "s1 in xlist"), 3) << records().size() << " records";
    EXPECT_TRUE(client_->running());
}

TEST_F(ClientBinary, UrgentByteJustBeforeTheEndIsRelayedWithEveryByte) {
    auto heard = std::make_shared<test::HeardStreams>();
    test::Service remote(Family::ipv6, "::1", 0, test::urgent_service(heard));
    start_forwarding("tarvex-remote", remote.port());
    // The end overtaking the bytes after the mark was a race: several rounds show it.
    test::expect_urgent_byte_before_end_relayed([&] { return connect_application(); }, *heard, 8);
    EXPECT_TRUE(client_->running());
}

TEST_F(ClientBinary, PairOfAVanishedRemoteEndsWithinTheKeepaliveTime) {
    test::PeerLink link;  // the peer's address is tarvex-vanishing
    std::optional<test::Service> vanishing_remote;
    link.inside([&] { vanishing_remote.emplace(Family::ipv6, test::PeerLink::peer_address, 0, test::echo()); });
    test::Service live_remote(Family::ipv6, "::1", 0, test::echo());
    // Keepalive figures of seconds: silent for 1 s, then 2 probes 1 s apart. A second
    // client relays to the live remote.
    client_ = std::make_unique<test::Process>(
        TARVEX_CLIENT_SHORT_KEEPALIVE_BINARY,
        std::vector<std::string>{p(local_port) + ":tarvex-vanishing:" + p(vanishing_remote->port())},
        test::ProcessOptions{dir_.path(), std::nullopt});
    test::TempDir live_dir;
    test::Process live_client(TARVEX_CLIENT_SHORT_KEEPALIVE_BINARY,
                              {p(local_port + 1) + ":tarvex-remote:" + p(live_remote.port())},
                              test::ProcessOptions{live_dir.path(), std::nullopt});
    net::Socket application = test::connect_with_retry(Family::ipv4, "127.0.0.1", local_port, 5s);
    ASSERT_TRUE(test::round_trip(application, "soon gone"));
    net::Socket idle = test::connect_with_retry(Family::ipv4, "127.0.0.1", local_port + 1, 5s);
    ASSERT_TRUE(test::round_trip(idle, "idle but alive"));

    link.cut();
    test::Received rest = test::receive_to_end(application, 15s);
    EXPECT_TRUE(rest.ended()) << "the pair of a vanished remote was kept";
    EXPECT_TRUE(test::wait_for_record(log_, "DEBUG", "s2.recv() exception, probably closed by remote end", 5s))
        << test::summarize(records());
    EXPECT_EQ(sys::run_command_output("ss -Htn dst '[" + std::string(test::PeerLink::peer_address) + "]'"), "");
    // The live remote stayed silent for longer than the probes took, and answered them.
    EXPECT_TRUE(test::round_trip(idle, "still here"));
    EXPECT_TRUE(client_->running());
    EXPECT_TRUE(live_client.running());
}

TEST_F(ClientBinary, InterruptEndsWithCriticalRecord) {
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "SIGTERM" : "SIGINT");
        std::filesystem::remove(log_);
        std::filesystem::remove(dir_ / "stderr.txt");
        test::Service remote(Family::ipv6, "::1", 0, test::echo());
        start_forwarding("tarvex-remote", remote.port());
        net::Socket application = connect_application();
        ASSERT_TRUE(test::round_trip(application, "open pair"));
        terminate ? client_->terminate() : client_->interrupt();
        expect_ended_by("ConsoleInterrupt");
        EXPECT_TRUE(test::receive_to_end(application, 5s).ended());
    }
}

}  // namespace
}  // namespace tarvex
