#pragma once

// Shared by the black-box tests of the real binaries: each test process enters its own
// network namespace first, runs the binary in a temporary working directory, and reads
// its log file there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/system.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/traffic.h"

namespace tarvex::test {

// Sizes and ports as the black-box tests write them.
inline constexpr std::uint64_t mib = 1 << 20;
inline std::string p(long long port) {
    return std::to_string(port);
}

// Why a black-box test of tarvexserver cannot run here, or "" when it can. The real
// server runs only in a private network namespace; a test that waits for its first scan
// also needs the system up longer than the scan period, as only then does that scan
// come at once.
inline std::string server_test_unavailable(bool waits_for_first_scan) {
    std::string isolation = enter_private_network();
    if (!isolation.empty()) return "tarvexserver runs only in a private network namespace: " + isolation;
    if (waits_for_first_scan && sys::monotonic_seconds() < 3) return "the system has been up less than the scan period";
    return {};
}

// Why a black-box test of tarvexclient cannot run here, or "" when it can: it needs a
// private network and mount namespace, with `options` for its name lookups.
inline std::string client_test_unavailable(const IsolationOptions& options) {
    std::string isolation = enter_private_network(options);
    if (!isolation.empty()) return "needs a private network and mount namespace: " + isolation;
    return {};
}

// A program under test: its name (its log file's too) and its binary.
struct Binary {
    const char* name;
    const char* binary;
};
inline const Binary server_binary{"tarvexserver", TARVEX_SERVER_BINARY};
inline const Binary client_binary{"tarvexclient", TARVEX_CLIENT_BINARY};

// Starts tarvexserver, which takes no arguments.
inline std::unique_ptr<Process> start_server(const ProcessOptions& options) {
    return std::make_unique<Process>(TARVEX_SERVER_BINARY, std::vector<std::string>{}, options);
}

// A listener of the test's own, through the system calls themselves: on an IPv4 address
// this host need not have (IP_FREEBIND), or on [::] taking IPv4 too (dual-stack). It
// sets SO_REUSEADDR, as daemons do, and SO_REUSEPORT when `shared` (so that listeners
// on 0.0.0.0 and 127.0.0.1 can have the same port). Returns the listener, or the errno of
// the step that failed.
struct OwnListener {
    net::Socket socket;
    int failure = 0;
};
inline OwnListener own_listener(int family, const char* address, int port, bool dual_stack = false,
                                bool shared = false) {
    OwnListener result;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {{}, errno};
    result.socket = net::Socket(static_cast<net::Socket::native_type>(fd));
    int one = 1;
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        length = sizeof v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) {
        return {{}, errno};
    }
    return result;
}

// Ends a connection with a reset instead of an orderly close.
inline void reset_connection(net::Socket& socket) {
    linger abort_on_close{1, 0};
    ::setsockopt(static_cast<int>(socket.native()), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    socket.close();
}

// A host that opens and ends TCP connections by the thousand a second, enough that the
// server lists its services instead of hearing the kernel's notices: connections to a
// service of its own on both families (so that it has no bridge: made before the server
// starts), each ended by a reset so that none waits in TIME_WAIT, on a thread of its own
// from start() until destroyed or 60 s have passed.
class ConnectionChurn {
   public:
    ConnectionChurn() {
        service_ = own_listener(AF_INET, "127.0.0.1", 0);
        if (service_.failure != 0) throw SystemError("churn listener", service_.failure);
        service_v6_ = own_listener(AF_INET6, "::1", net::local_port(service_.socket));
        if (service_v6_.failure != 0) throw SystemError("churn listener [::1]", service_v6_.failure);
    }
    void start() {
        int port = net::local_port(service_.socket);
        thread_ = std::thread([this, port] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done_ && std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 100; ++i) {
                    net::Socket client = net::connect_ipv4("127.0.0.1", port);
                    net::Accepted accepted = net::accept_connection(service_.socket);
                    reset_connection(accepted.connection);
                    reset_connection(client);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the load's pace
            }
        });
    }
    ~ConnectionChurn() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ConnectionChurn(const ConnectionChurn&) = delete;
    ConnectionChurn& operator=(const ConnectionChurn&) = delete;

   private:
    OwnListener service_;
    OwnListener service_v6_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The record of the server's change to listings while a ConnectionChurn runs.
inline constexpr const char* listing_instead =
    "listing the bridged ports' listeners every 4 ms instead, which costs it less";

// Sends "abc", then "X" as urgent data, then "def", and ends its side at once: the end
// of stream follows the urgent mark closely. A relay must deliver "abcXdef", then the end.
inline void send_urgent_then_end(const net::Socket& socket) {
    int fd = static_cast<int>(socket.native());
    ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(::send(fd, "X", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    ASSERT_EQ(::send(fd, "def", 3, MSG_NOSIGNAL), 3);
    net::shutdown_send(socket);
}

// What a stream held up to its end, with "|end" when the end came and "|no end" when it
// did not: "abcXdef|end" is a stream relayed whole.
inline std::string stream_text(const Received& received) {
    return received.head + (received.end_of_stream ? "|end" : "|no end");
}

// The streams an urgent_service heard after "up", in order.
struct HeardStreams {
    std::mutex mutex;
    std::vector<std::string> streams;
};

// A service for urgent bytes in both directions. On "go" it sends an urgent byte just
// before its end (send_urgent_then_end); on "up" it answers "ready" and records what
// comes after it, up to the end.
inline Service::Handler urgent_service(std::shared_ptr<HeardStreams> heard) {
    return [heard](net::Socket& connection) {
        std::string command = receive(connection, 2, 5000ms).head;
        if (command == "go") {
            send_urgent_then_end(connection);
            receive_to_end(connection, 5000ms);
        } else if (command == "up") {
            net::send_all(connection, "ready", 5);
            std::string stream = stream_text(receive_to_end(connection, 5000ms));
            {
                std::lock_guard<std::mutex> lock(heard->mutex);
                heard->streams.push_back(stream);
            }
            net::shutdown_send(connection);
        }
    };
}

// Checks `rounds` times in each direction that a stream whose urgent byte comes just
// before its end is relayed whole, end included, by the program that `connect` reaches
// and that relays to an urgent_service.
inline void expect_urgent_byte_before_end_relayed(const std::function<net::Socket()>& connect, HeardStreams& heard,
                                                  int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            net::Socket towards_peer = connect();
            net::send_all(towards_peer, "go", 2);
            EXPECT_EQ(stream_text(receive_to_end(towards_peer, 5000ms)), "abcXdef|end") << "from the service";
        }
        net::Socket from_peer = connect();
        net::send_all(from_peer, "up", 2);
        ASSERT_EQ(receive(from_peer, 5, 5000ms).head, "ready");
        send_urgent_then_end(from_peer);
        EXPECT_TRUE(receive_to_end(from_peer, 5000ms).end_of_stream);
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_EQ(heard.streams.size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(heard.streams.back(), "abcXdef|end") << "towards the service";
    }
}

inline std::string trace_text(const Record& record) {
    std::string text;
    for (const std::string& line : record.trace) text += line + "\n";
    return text;
}

// The records with this level and message.
inline std::vector<Record> records_named(const std::vector<Record>& records, std::string_view level,
                                         std::string_view message) {
    std::vector<Record> found;
    for (const Record& record : records) {
        if (record.level == level && record.message == message) found.push_back(record);
    }
    return found;
}

inline std::vector<std::string> messages_of(const std::vector<Record>& records) {
    std::vector<std::string> messages;
    for (const Record& record : records) messages.push_back(record.level + ": " + record.message);
    return messages;
}

// What became of a connection that the program under test could not serve.
enum class Refusal { none, ended, left_waiting };

struct Exhaustion {
    std::vector<net::Socket> held;  // connections that were served
    net::Socket refused;            // the first one that was not
    Refusal refusal = Refusal::none;
};

// Opens connections one after another, each proven by a round trip, until one is not
// served (`limit` connections at most). With descriptors exhausted, that one is either
// ended at once (the outbound side could not be had) or left waiting in the backlog
// (the accept itself failed).
inline Exhaustion exhaust_descriptors(net::Family family, const std::string& host, int port, int limit) {
    Exhaustion result;
    for (int i = 0; i < limit; ++i) {
        net::Socket connection =
            family == net::Family::ipv6 ? net::connect_ipv6_host(host, port) : net::connect_ipv4(host, port);
        std::string ping = "ping " + std::to_string(i);
        net::send_all(connection, ping.data(), ping.size());
        Received back = receive(connection, ping.size(), 2000ms);
        if (back.head == ping) {
            result.held.push_back(std::move(connection));
            continue;
        }
        result.refusal = back.timed_out ? Refusal::left_waiting : Refusal::ended;
        result.refused = std::move(connection);
        break;
    }
    return result;
}

// The gaps, in seconds, between consecutive records of the list.
inline std::vector<double> gaps_between(const std::vector<Record>& records) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < records.size(); ++i) {
        double gap = records[i].seconds_of_day - records[i - 1].seconds_of_day;
        if (gap < 0) gap += 24 * 3600;  // past midnight
        gaps.push_back(gap);
    }
    return gaps;
}

}  // namespace tarvex::test
