// tarvexserver --proxy-protocol, black-box, in a private network namespace: the service on
// a port named there reads a PROXY header, byte for byte the one for the real IPv6 client
// and the bridge address it reached, before the first byte of the client's; a port not
// named is relayed as before; nginx (listen ... proxy_protocol) logs the bridged client's
// IPv6 address for v1 and for v2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/proxy_header.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::p;

// Both addresses are added to this namespace in SetUp. The client connects from client_address to
// bridge_address, and the expected PROXY header names exactly these two.
constexpr const char* bridge_address = "fd00:ff::1";
constexpr const char* client_address = "fd00:1::1";

// The 16 bytes of an IPv6 address, as proxy_header takes them.
std::array<std::uint8_t, 16> octets(const std::string& text) {
    return net::numeric_address(Family::ipv6, text, 0).ipv6_octets();
}

// What a first_bytes service heard on each connection: its first `count` bytes.
struct Heard {
    // Handlers run on the service's connection threads while the test reads first, so both sides
    // take this mutex.
    std::mutex mutex;
    // One entry per connection, including the bridge's own probe.
    std::vector<std::string> first;
};

// Reads the first count bytes, answers "ok" so the client knows they were read, then drains until
// the peer closes.
test::Service::Handler first_bytes(std::shared_ptr<Heard> heard, std::size_t count) {
    return [heard, count](net::Socket& connection) {
        std::string head = test::receive(connection, count, 5000ms).head;
        {
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->first.push_back(head);
        }
        net::send_all(connection, "ok", 2);
        test::receive_to_end(connection, 5000ms);
    };
}

// Reads one line up to its CR LF, then `extra` bytes more: a v1 header and what follows.
test::Service::Handler line_then_bytes(std::shared_ptr<Heard> heard, std::size_t extra) {
    // Reads one byte at a time so that it stops exactly after the CR LF line and extra more bytes.
    // The 512-byte cap ends a line that never ends, and a failed or short receive stops the loop
    // too.
    return [heard, extra](net::Socket& connection) {
        std::string head;
        char byte;
        std::size_t after = 0;
        bool line_ended = false;
        while (head.size() < 512 && (!line_ended || after < extra) && net::receive_some(connection, &byte, 1) == 1) {
            head += byte;
            if (line_ended) ++after;
            // Checked after after is counted, so the byte that completes CR LF is not counted
            // among the extra bytes.
            line_ended = line_ended || head.ends_with("\r\n");
        }
        {
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->first.push_back(head);
        }
        net::send_all(connection, "ok", 2);
        test::receive_to_end(connection, 5000ms);
    };
}

// Empty when neither path is executable, which the nginx test turns into a skip or a failure.
std::string nginx_path() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

class ProxyProtocolBinary : public testing::Test {
   protected:
    // Skips when server tests cannot run here, then adds both addresses, failing at once if either
    // one cannot be added.
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        for (const char* address : {bridge_address, client_address}) {
            std::string added = test::add_loopback_address(address);
            ASSERT_TRUE(added.empty()) << added;
        }
    }

    void start(const std::vector<std::string>& arguments) {
        // The server runs with dir_ as its working directory, where log_ lies.
        server_ = std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments,
                                                  test::ProcessOptions{dir_.path(), std::nullopt});
    }

    // Waits for the log line announcing the port as ipv4-only, then for a connection to [::1] on
    // the same port, which shows the bridge accepts it.
    void wait_bridged(int port) {
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + p(port), 10s))
            << test::summarize(test::read_records(log_));
        ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", port, 5s));
    }

    test::TempDir dir_;
    // Declared after dir_, so dir_ is already built when this path is formed from it.
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    std::unique_ptr<test::Process> server_;
};

TEST_F(ProxyProtocolBinary, HeaderComesFirstAndOtherPortsAreUnchanged) {
    auto heard_v2 = std::make_shared<Heard>();
    auto heard_v1 = std::make_shared<Heard>();
    // 52 is the v2 header with IPv6 addresses: 16 fixed bytes, then two 16-byte addresses and two
    // 2-byte ports. The 5 is for "hello".
    test::Service v2(Family::ipv4, "0.0.0.0", 0, first_bytes(heard_v2, 52 + 5));
    test::Service v1(Family::ipv4, "0.0.0.0", 0, line_then_bytes(heard_v1, 5));
    test::Service plain(Family::ipv4, "0.0.0.0", 0, test::echo());
    // A port with no suffix gets v2 and ":v1" selects v1. plain is not named, so it is relayed
    // unchanged.
    start({"--proxy-protocol", p(v2.port()) + "," + p(v1.port()) + ":v1"});
    for (int port : {v2.port(), v1.port(), plain.port()}) ASSERT_NO_FATAL_FAILURE(wait_bridged(port));

    struct Row {
        test::Service* service;
        std::shared_ptr<Heard> heard;
        ProxyVersion version;
    };
    for (const Row& row : {Row{&v2, heard_v2, ProxyVersion::v2}, Row{&v1, heard_v1, ProxyVersion::v1}}) {
        SCOPED_TRACE(row.version == ProxyVersion::v1 ? "v1" : "v2");
        net::Socket client = test::connect_from(client_address, bridge_address, row.service->port());
        ASSERT_TRUE(client.is_open());
        // Built from the client's own source port, so the header must carry that connection's
        // exact ports.
        std::string expected = proxy_header(row.version, {octets(client_address), net::local_port(client),
                                                          octets(bridge_address), row.service->port()});
        if (row.version == ProxyVersion::v1) {
            EXPECT_EQ(expected.rfind("PROXY TCP6 fd00:1::1 fd00:ff::1 ", 0), 0u) << expected;
        }
        net::send_all(client, "hello", 5);
        // The service answers once it has read the header and the client's bytes after it.
        EXPECT_EQ(test::receive(client, 2, 5000ms).head, "ok");
        // Beside the bridge's probe from ::1, which came with a header of its own.
        std::lock_guard<std::mutex> lock(row.heard->mutex);
        // Exactly one entry: the probe from ::1 carried a different header, so it cannot match
        // expected plus "hello".
        EXPECT_EQ(std::count(row.heard->first.begin(), row.heard->first.end(), expected + "hello"), 1)
            << testing::PrintToString(row.heard->first);
    }

    // A port without the option: the stream as sent, both ways.
    net::Socket client = test::connect_from(client_address, bridge_address, plain.port());
    ASSERT_TRUE(client.is_open());
    // 7 MiB echoed back with the pattern digest intact shows that no header was inserted on this
    // port.
    test::Received back = test::exchange(client, 7, test::mib, 10000ms);
    EXPECT_EQ(back.digest, test::pattern_digest(7, test::mib));
    EXPECT_TRUE(back.end_of_stream);
    EXPECT_TRUE(server_->running());
}

// nginx reads the header on its proxy_protocol listeners and logs what it names.
TEST_F(ProxyProtocolBinary, NginxLogsTheBridgedClientsAddress) {
    std::string nginx = nginx_path();
    if (nginx.empty()) {
        // Under CI a missing nginx is a failure, not a skip.
        if (std::getenv("CI")) FAIL() << "nginx is missing: tests/ci/10-build.sh installs it";
        GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    }
    // The listener is a temporary, used only to learn a port for nginx to listen on.
    int port_v1 = net::local_port(net::open_listener(Family::ipv4, "127.0.0.1", 0, 1));
    int port_v2 = net::local_port(net::open_listener(Family::ipv4, "127.0.0.1", 0, 1));
    test::TempDir nginx_dir;
    std::filesystem::path root = nginx_dir.path();
    std::filesystem::path access_log = root / "access.log";
    {
        std::ofstream config(root / "nginx.conf");
        // Foreground, one process, and every path inside the temp directory. The log line records
        // the server port and both addresses the PROXY header named.
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               << "pid " << (root / "nginx.pid").string() << ";\n"
               << "error_log " << (root / "error.log").string() << " info;\n"
               << "events { worker_connections 64; }\n"
               << "http {\n"
               << "  log_format proxied '$server_port $proxy_protocol_addr $proxy_protocol_server_addr';\n"
               << "  access_log " << access_log.string() << " proxied;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            config << "  " << temp << "_temp_path " << (root / temp).string() << ";\n";
        }
        config << "  server {\n"
               << "    listen 127.0.0.1:" << port_v1 << " proxy_protocol;\n"
               << "    listen 127.0.0.1:" << port_v2 << " proxy_protocol;\n"
               << "    location / { return 200 \"ok\\n\"; }\n"
               << "  }\n}\n";
    }
    test::Process service(
        nginx, {"-p", root.string(), "-c", (root / "nginx.conf").string(), "-e", (root / "error.log").string()},
        test::ProcessOptions{root, std::nullopt});
    // nginx is taken as ready once port_v2 accepts. On failure the message shows nginx's error
    // log.
    ASSERT_NO_THROW(test::connect_with_retry(Family::ipv4, "127.0.0.1", port_v2, 10s))
        << test::read_file(root / "error.log");
    start({"--proxy-protocol", p(port_v1) + ":v1," + p(port_v2) + ":v2"});
    for (int port : {port_v1, port_v2}) ASSERT_NO_FATAL_FAILURE(wait_bridged(port));

    // A service on 127.0.0.1 is bridged on [::1]: the client is this host's fd00:1::1.
    for (int port : {port_v1, port_v2}) {
        net::Socket client = test::connect_from(client_address, "::1", port);
        ASSERT_TRUE(client.is_open());
        std::string request = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";
        net::send_all(client, request.data(), request.size());
        test::Received reply = test::receive_to_end(client, 5000ms);
        EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head << test::read_file(root / "error.log");
    }
    EXPECT_TRUE(test::wait_until(
        [&] {
            std::string log = test::read_file(access_log);
            // Each port must log the client fd00:1::1 and the server ::1. The wait allows nginx to
            // write the log after replying.
            return log.find(p(port_v1) + " fd00:1::1 ::1\n") != std::string::npos &&
                   log.find(p(port_v2) + " fd00:1::1 ::1\n") != std::string::npos;
        },
        5s))
        << test::read_file(access_log) << test::read_file(root / "error.log");
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace tarvex
