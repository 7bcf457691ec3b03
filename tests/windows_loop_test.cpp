// What the Windows build relies on, checked on every target: the bridge loop relaying
// over IPv6 loopback, and the real client binary (the poller's readiness rules, WSAPoll
// on Windows and epoll on Linux: poller_test.cpp). Wine's netstat lists neither listeners nor IPv6
// sockets, so the loop is driven by a scripted scanner here; the listings in the Windows
// format are checked on captured fixtures, read through the system's command shell, in
// port_scan_test.cpp.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"
#include "server/main_loop.h"
#include "server/port_scan.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/socket_options.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- the bridge loop ---------------------------------------------------------------

// Where the system has private networks (Linux), the loop's bridges and the client's
// listener live in one, so that no listener of another process on this host's loopback
// can take their ports; elsewhere they use the host's loopback.
void use_private_network_where_there_is_one() {
    test::enter_private_network();
}

// Runs a MainLoop on a thread of its own; stops and joins it however the test ends.
class LoopThread {
   public:
    explicit LoopThread(MainLoop& loop) : loop_(loop), runner_([this] { run(); }) {}
    ~LoopThread() { stop(); }

    // Stops the loop, waits for it and passes on what ended it, if anything did. A loop
    // that has not ended 10 s after the first stop() ends the test process: the thread
    // uses the loop, so it can be neither joined nor left behind.
    void stop() {
        if (!runner_.joinable()) return;
        // A stop() that comes before run() has begun is lost; ask until the loop has ended.
        auto deadline = Clock::now() + 10s;
        while (!finished_) {
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "MainLoop::run() did not return within 10 s of stop()\n");
                std::abort();
            }
            loop_.stop();
            test::wait_until([this] { return finished_.load(); }, 500ms);
        }
        runner_.join();
    }
    std::exception_ptr failure() const { return failure_; }

   private:
    void run() {
        try {
            loop_.run();
        } catch (...) {
            failure_ = std::current_exception();
        }
        finished_ = true;
    }

    MainLoop& loop_;
    std::atomic<bool> finished_{false};
    std::exception_ptr failure_;
    std::thread runner_;
};

// One bridged connection end to end: the scanner reports an IPv4-only loopback service,
// the loop opens [::1]:port, relays a request and a reply of several chunks each, passes
// each side's end on, and closes the bridge when the service is gone.
TEST(WindowsBridgeLoop, RelaysOverIpv6LoopbackAndClosesTheBridgeWhenTheServiceGoes) {
    use_private_network_where_there_is_one();
    constexpr std::uint64_t request_size = 1'200'000;
    constexpr std::uint64_t reply_size = 4'000'000;
    auto requests = std::make_shared<test::Requests>();
    test::Service service(net::Family::ipv4, "127.0.0.1", 0, test::reply_after_end(2, reply_size, requests));
    const int port = service.port();

    std::atomic<bool> service_gone{false};
    std::atomic<int> scans{0};
    MainLoop loop([&] {
        ++scans;
        // Once the service has gone, the bridge itself is the port's only listener.
        return service_gone ? ListeningPorts{{}, {port}, {}}
                            : ListeningPorts{{port}, {}, {{port, LocalReach::loopback_listener}}};
    });
    LoopThread runner(loop);

    {
        net::Socket client = test::connect_with_retry(net::Family::ipv6, "::1", port, 10000ms);
        test::send_pattern(client, 1, request_size);
        net::shutdown_send(client);
        test::Received reply = test::receive_to_end(client, 30000ms);
        EXPECT_TRUE(reply.end_of_stream);
        EXPECT_EQ(reply.digest, test::pattern_digest(2, reply_size));
    }
    {
        std::lock_guard<std::mutex> lock(requests->mutex);
        ASSERT_EQ(requests->digests.size(), 1u);
        EXPECT_EQ(requests->digests[0], test::pattern_digest(1, request_size));
    }

    service.close();
    service_gone = true;
    loop.refresh();
    std::optional<int> closed;
    EXPECT_TRUE(test::wait_until(
        [&] {
            closed = test::connect_failure(net::Family::ipv6, "::1", port);
            return test::is_refused(closed);
        },
        10000ms))
        << "the bridge on [::1]:" << port
        << " stayed open, or the connect failed otherwise: " << testing::PrintToString(closed);

    runner.stop();
    if (runner.failure()) std::rethrow_exception(runner.failure());
    EXPECT_GE(scans.load(), 2);
}

// An urgent byte in the stream reaches the service in line, in its place, and the bridge
// goes on relaying what follows (held out of line, recv would skip it, and the socket
// would stay ready for the exceptional set).
TEST(WindowsBridgeLoop, UrgentByteIsRelayedInLine) {
    use_private_network_where_there_is_one();
    test::Service service(net::Family::ipv4, "127.0.0.1", 0, test::echo());
    const int port = service.port();
    MainLoop loop([&] { return ListeningPorts{{port}, {}, {{port, LocalReach::loopback_listener}}}; });
    LoopThread runner(loop);

    net::Socket client = test::connect_with_retry(net::Family::ipv6, "::1", port, 10000ms);
    ASSERT_TRUE(test::round_trip(client, "ab"));  // the pair is set up for the relay
    test::send_urgent_byte(client);
    net::send_all(client, "cd", 2);
    EXPECT_EQ(test::receive(client, 3, 5000ms).head, "!cd");
    EXPECT_TRUE(test::round_trip(client, "after"));

    runner.stop();
    if (runner.failure()) std::rethrow_exception(runner.failure());
}

// --- the real client binary --------------------------------------------------------

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A name that resolves to ::1 first, proven by reaching the listener on `port` there.
// Windows always resolves "localhost" so; Linux, and Wine (which asks the host's
// resolver), only where /etc/hosts says so; Wine also resolves the machine's own name to
// loopback.
std::optional<std::string> ipv6_loopback_name(int port) {
    for (const std::string& name : {std::string("localhost"), std::string("ip6-localhost"), host_name()}) {
        if (!name.empty() && !test::connect_failure(net::Family::ipv6, name, port)) return name;
    }
    return std::nullopt;
}

std::string without_carriage_returns(std::string text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

// Every line break of `text` written as `ending`.
std::string with_line_ending(const std::string& text, const std::string& ending) {
    std::string result;
    for (char c : without_carriage_returns(text)) {
        if (c == '\n') {
            result += ending;
        } else {
            result += c;
        }
    }
    return result;
}

// Starts the client for `remote_host` (a name, or a literal in brackets) on a local port
// that it could bind, and returns it listening there; null when none could be had.
std::unique_ptr<test::Process> start_listening_client(const test::TempDir& dir, const std::string& remote_host,
                                                      int remote_port, int& local_port) {
    // A port read back from a closed listener may be taken again before the client binds
    // it; then the client ends, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        local_port = net::local_port(net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 1));
        std::string argument = std::to_string(local_port) + ":" + remote_host + ":" + std::to_string(remote_port);
        auto client = std::make_unique<test::Process>(TARVEX_CLIENT_BINARY, std::vector<std::string>{argument},
                                                      test::ProcessOptions{dir.path(), std::nullopt});
        bool listening = test::wait_until(
            [&] { return !client->running() || !test::connect_failure(net::Family::ipv4, "127.0.0.1", local_port); },
            10000ms);
        if (listening && client->running()) return client;
    }
    return nullptr;
}

// A literal remote needs no name: the client connects to [::1] as it is.
TEST(WindowsClientBinary, RelaysToABracketedLiteral) {
    use_private_network_where_there_is_one();
    test::Service remote(net::Family::ipv6, "::1", 0, test::echo());
    test::TempDir dir;
    int local_port = 0;
    std::unique_ptr<test::Process> client = start_listening_client(dir, "[::1]", remote.port(), local_port);
    ASSERT_TRUE(client) << test::summarize(test::read_records(dir / "tarvexclient.log"));
    net::Socket application = net::connect_ipv4("127.0.0.1", local_port);
    test::Received echoed = test::exchange(application, 43, 1'000'000, 30000ms);
    EXPECT_EQ(echoed.digest, test::pattern_digest(43, 1'000'000)) << echoed.digest.size() << " bytes came back";
    EXPECT_TRUE(test::wait_for_record(dir / "tarvexclient.log", "INFO",
                                      std::to_string(local_port) + " [::1] " + std::to_string(remote.port()), 5000ms));
    client->interrupt();
    EXPECT_EQ(client->wait_for_exit(10000ms), 1);
}

// The client relays over IPv6 with its sockets non-blocking, passes the application's
// end of stream on, ends on the console interrupt with one critical record, and writes
// its log file with the system's line ending on every line (Windows: CR LF).
TEST(WindowsClientBinary, RelaysEndsOnConsoleInterruptAndWritesTextLines) {
    use_private_network_where_there_is_one();
    test::Service remote(net::Family::ipv6, "::1", 0, test::echo());
    std::optional<std::string> remote_host = ipv6_loopback_name(remote.port());
    if (!remote_host) GTEST_SKIP() << "no host name resolves to ::1 here";

    test::TempDir dir;
    std::filesystem::path log_file = dir / "tarvexclient.log";
    int local_port = 0;
    std::unique_ptr<test::Process> client = start_listening_client(dir, *remote_host, remote.port(), local_port);
    ASSERT_TRUE(client) << test::summarize(test::read_records(log_file));

    constexpr std::uint64_t size = 3'000'000;
    net::Socket application = net::connect_ipv4("127.0.0.1", local_port);
    // The sending half is shut down with the connection if the echo has not ended in time.
    test::Received echoed = test::exchange(application, 41, size, 30000ms);
    EXPECT_TRUE(echoed.end_of_stream) << "timed out: " << echoed.timed_out << ", failed: " << echoed.failed;
    EXPECT_EQ(echoed.digest, test::pattern_digest(41, size)) << echoed.digest.size() << " bytes came back";
    std::string peer = "addr: ('127.0.0.1', " + std::to_string(net::local_port(application)) + ")";
    EXPECT_TRUE(test::wait_for_record(log_file, "DEBUG", peer, 5000ms))
        << test::summarize(test::read_records(log_file));

    client->interrupt();
    EXPECT_EQ(client->wait_for_exit(10000ms), 1);
    std::vector<test::Record> records = test::read_records(log_file);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level + ": " + records.back().message, "CRITICAL: unhandled exception")
        << test::summarize(records);
    std::string trace;
    for (const std::string& line : records.back().trace) trace += line + "\n";
    EXPECT_NE(trace.find("ConsoleInterrupt"), std::string::npos) << trace;

    std::string text = test::read_file(log_file);
    EXPECT_EQ(text, with_line_ending(text, sys::text_line_ending())) << "a line of the log file ends otherwise";
}

// A UDP echo on [::1] for the client's UDP forward: a thread of its own, never waiting
// long, so that it ends with the test however the test ends.
class UdpEcho {
   public:
    UdpEcho() : socket_(net::open_datagram_port(net::Family::ipv6, "::1", 0)), thread_([this] { serve(); }) {}
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return net::local_port(socket_); }

   private:
    void serve() {
        std::vector<unsigned char> buffer(net::largest_ipv6_datagram + 1);
        while (!stop_) {
            std::optional<net::BridgeDatagram> got;
            try {
                got = net::receive_on_bridge(socket_, buffer.data(), buffer.size());
            } catch (const SystemError&) {
            }
            if (!got) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            net::send_datagram_to(socket_, buffer.data(), got->size, got->peer);
        }
    }

    net::Socket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends `bytes` from `peer` to 127.0.0.1:port until the answer comes (the first ones may
// come before the client has bound its port); the answer, or nullopt after 10 s.
std::optional<std::string> ask_udp(const net::Socket& peer, int port, const std::string& bytes) {
    net::Address target = net::ipv4_address({127, 0, 0, 1}, port);
    std::vector<unsigned char> buffer(net::largest_ipv6_datagram + 1);
    std::optional<std::string> answer;
    test::wait_until(
        [&] {
            net::send_datagram_to(peer, bytes.data(), bytes.size(), target);
            return test::wait_until(
                [&] {
                    std::optional<net::BridgeDatagram> got;
                    try {
                        got = net::receive_on_bridge(peer, buffer.data(), buffer.size());
                    } catch (const SystemError&) {
                    }
                    if (got && !got->truncated && got->peer.text() == target.text()) {
                        answer = std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
                    }
                    return answer.has_value();
                },
                500ms);
        },
        10000ms);
    return answer;
}

// udp:LOCALPORT:[::1]:REMOTEPORT: each local peer gets a flow of its own, and datagrams
// pass byte-exact both ways, the replies from 127.0.0.1:LOCALPORT.
TEST(WindowsClientBinary, ForwardsUdpByteExactWithAFlowForEachLocalPeer) {
    use_private_network_where_there_is_one();
    UdpEcho remote;
    test::TempDir dir;
    int local_port = net::local_port(net::open_datagram_port(net::Family::ipv4, "127.0.0.1", 0));
    std::string argument = "udp:" + std::to_string(local_port) + ":[::1]:" + std::to_string(remote.port());
    test::Process client(TARVEX_CLIENT_BINARY, std::vector<std::string>{argument},
                         test::ProcessOptions{dir.path(), std::nullopt});
    net::Socket first = net::open_datagram_port(net::Family::ipv4, "127.0.0.1", 0);
    net::Socket second = net::open_datagram_port(net::Family::ipv4, "127.0.0.1", 0);
    for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{65000}}) {
        for (const net::Socket* peer : {&first, &second}) {
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<char>((i * 131 + size + static_cast<std::size_t>(net::local_port(*peer))) % 251);
            }
            std::optional<std::string> answer = ask_udp(*peer, local_port, bytes);
            ASSERT_TRUE(answer) << size << " bytes\n" << test::summarize(test::read_records(dir / "tarvexclient.log"));
            EXPECT_TRUE(*answer == bytes) << answer->size() << " of " << size << " bytes came back";
        }
    }
    for (const net::Socket* peer : {&first, &second}) {
        EXPECT_EQ(test::count_records(test::read_records(dir / "tarvexclient.log"), "INFO",
                                      "udp flow from ('127.0.0.1', " + std::to_string(net::local_port(*peer)) +
                                          ") to [::1] port " + std::to_string(remote.port())),
                  1);
    }
    client.interrupt();
    EXPECT_EQ(client.wait_for_exit(10000ms), 1);
}

}  // namespace
}  // namespace tarvex
