// The relay on real loopback sockets, driven pass by pass. Its chunks in flight: small
// chunks are copied through one buffer that every pair of the loop shares, and a chunk
// that its destination could not take at once must keep its bytes while other pairs use
// that buffer. And a pair that the readiness wait refuses to watch, which epoll alone
// does for a descriptor that is no socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "common/connection/relay.h"
#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/posix/blackbox.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t piece = 8192;  // below the size at which a direction turns to splice

void set_buffer(const net::Socket& socket, int option, int bytes) {
    ASSERT_EQ(::setsockopt(static_cast<int>(socket.native()), SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

// One relayed pair: app -> s1 (relay) s2 -> service.
struct Path {
    net::Socket app;
    net::Socket service;
};

// Builds a pair and hands its middle to the relay. With `narrow`, the service side
// takes little at a time, so the relay soon holds a chunk it could only partly send.
Path add_pair(PairRelay& relay, const net::Socket& relay_listener, bool narrow) {
    net::Socket service_listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
    if (narrow) set_buffer(service_listener, SO_RCVBUF, 4096);
    Path path;
    path.app = net::connect_ipv4("127.0.0.1", net::local_port(relay_listener));
    net::Socket s1;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !s1.is_open();) {
        if (std::optional<net::Accepted> accepted = net::accept_waiting(relay_listener))
            s1 = std::move(accepted->connection);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nothing to accept");
    }
    net::Socket s2 = net::connect_ipv4("127.0.0.1", net::local_port(service_listener));
    if (narrow) set_buffer(s2, SO_SNDBUF, 4096);
    net::prepare_for_relay(s2);
    path.service = net::accept_connection(service_listener).connection;
    relay.add(std::move(s1), std::move(s2));
    return path;
}

// Loopback delivers a send before it returns, so a pass that does not wait sees it.
void pass(Poller& poller, PairRelay& relay, double wait_seconds = 0) {
    poller.wait(wait_seconds);
    relay.serve();
}

// Runs passes while `read` runs on a thread of its own, until it returns (it has a
// deadline of its own), and gives what it read.
test::Received relay_while_reading(Poller& poller, PairRelay& relay, const std::function<test::Received()>& read) {
    std::atomic<bool> done{false};
    test::Received received;
    std::thread reader([&] {
        received = read();
        done = true;
    });
    while (!done) pass(poller, relay, 0.1);
    reader.join();
    return received;
}

// Sends the next piece of stream `seed` without waiting; false when the socket is full.
bool send_piece(const net::Socket& socket, std::uint64_t seed, std::uint64_t& offset) {
    char bytes[piece];
    test::fill_pattern(seed, offset, bytes, piece);
    ssize_t sent = ::send(static_cast<int>(socket.native()), bytes, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (sent <= 0) throw std::runtime_error("send failed");
    offset += static_cast<std::uint64_t>(sent);
    return static_cast<std::size_t>(sent) == piece;
}

TEST(RelayChunks, HeldChunkKeepsItsBytesWhileOtherPairsCopyTheirs) {
    net::Socket relay_listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    Path held = add_pair(relay, relay_listener, true);
    Path busy = add_pair(relay, relay_listener, false);

    // Piece by piece, one pass each, so every chunk is small: the held pair's service
    // never reads, until its app cannot send any more (the relay holds a chunk and has
    // stopped reading it); meanwhile the busy pair's pieces go through every pass.
    std::uint64_t held_sent = 0;
    std::uint64_t busy_sent = 0;
    int passes_after_full = 0;
    for (int round = 0; round < 4000 && passes_after_full < 8; ++round) {
        if (passes_after_full > 0 || !send_piece(held.app, 1, held_sent)) ++passes_after_full;
        pass(poller, relay);
        ASSERT_TRUE(send_piece(busy.app, 2, busy_sent));
        pass(poller, relay);
        test::Received got = test::receive(busy.service, piece, 5s);
        ASSERT_EQ(got.digest.size(), piece) << "the busy pair stalled";
        std::vector<char> expected(piece);
        test::fill_pattern(2, busy_sent - piece, expected.data(), piece);
        test::Digest piece_digest;
        piece_digest.update(expected.data(), piece);
        ASSERT_EQ(got.digest, piece_digest) << "the busy pair's bytes changed";
    }
    ASSERT_EQ(passes_after_full, 8) << "the held pair's service never filled up";

    // Now its service reads everything: every byte must be the app's.
    test::Received held_received =
        relay_while_reading(poller, relay, [&] { return test::receive(held.service, held_sent, 10s); });
    EXPECT_EQ(held_received.digest, test::pattern_digest(1, held_sent));
}

// Once a direction has brought a bulk chunk it goes through a pipe, and splice stops at
// an urgent mark as it would at the end of stream. Everything is queued before the pass,
// so the mark, the bytes after it and the end all wait together: the worst case.
TEST(RelayChunks, UrgentByteJustBeforeTheEndOfABulkStreamIsRelayed) {
    net::Socket relay_listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    Path path = add_pair(relay, relay_listener, false);
    int one = 1;
    ASSERT_EQ(::setsockopt(static_cast<int>(path.service.native()), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one), 0);

    const std::uint64_t bulk = 64 * 1024;
    test::send_pattern(path.app, 3, bulk);
    pass(poller, relay);
    ASSERT_EQ(test::receive(path.service, bulk, 5s).digest, test::pattern_digest(3, bulk));

    ASSERT_NO_FATAL_FAILURE(test::send_urgent_then_end(path.app));
    test::Received tail = relay_while_reading(poller, relay, [&] { return test::receive_to_end(path.service, 5s); });
    EXPECT_EQ(test::stream_text(tail), "abcXdef|end");
}

// A pair that the readiness wait refuses to watch (epoll is out of memory, say) must not
// stay in the relay, where it would never be served nor torn down. A regular file stands
// in for the socket that epoll refuses (EPERM).
TEST(RelayWatchFailure, PairThatCannotBeWatchedIsClosedAndNotKept) {
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
    net::Socket app = net::connect_ipv4("127.0.0.1", net::local_port(listener));
    net::Socket s1 = net::accept_connection(listener).connection;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    net::Socket not_watchable(static_cast<net::Socket::native_type>(::dup(fileno(file))));
    std::fclose(file);

    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    EXPECT_THROW(relay.add(std::move(s1), std::move(not_watchable)), SystemError);
    EXPECT_EQ(relay.size(), 0u);
    EXPECT_EQ(connections.size(), 0u) << "the connection stayed in the table";
    EXPECT_TRUE(poller.empty());
    // The accepted connection was closed, so its client reads the end at once.
    test::Received received = test::receive_to_end(app, 5s);
    EXPECT_TRUE(received.ended()) << "the accepted connection was left open";
    EXPECT_EQ(received.digest.size(), 0u);
}

}  // namespace
}  // namespace tarvex
