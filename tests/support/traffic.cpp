/*
 * Helpers that produce test traffic: a byte stream fixed by seed and offset, a running digest,
 * send and receive loops with deadlines, connect helpers and a threaded Service. fill_pattern can
 * make any stretch of the stream on its own. So send_pattern streams it in blocks, and
 * pattern_digest works out the digest the receiver should get without a socket. receive_until
 * digests what arrives and keeps the first 4096 bytes in head. Service accepts on its own thread
 * and runs each connection's handler on another; close() stops accepting, shuts every connection
 * down and joins all threads.
 */
#include "tests/support/traffic.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/os/poller.h"

namespace tarvex::test {

namespace {

std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// 256 KiB for every buffer here except send_without_reading's.
constexpr std::size_t block_size = 256 * 1024;

// Waits until the socket is readable or the deadline passes; false on time-out.
bool wait_readable(Poller& poller, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Waits at most half a second at a time so the deadline is checked again; with one socket
        // watched, any readiness is this socket's.
        if (!poller.wait(std::min(left, 0.5)).empty()) return true;
    }
}

Received receive_until(const net::Socket& socket, std::optional<std::uint64_t> limit, Milliseconds timeout) {
    Received result;
    Poller poller;
    Mark readable;
    poller.watch(socket, readable, {.read = true});
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> block(block_size);
    // With a limit, the loop ends as soon as the digest has counted that many bytes, with none of
    // the flags set.
    while (!limit || result.digest.size() < *limit) {
        if (!wait_readable(poller, deadline)) {
            result.timed_out = true;
            break;
        }
        std::size_t want = block.size();
        // The read never goes past the limit, so later bytes stay in the socket. Example: limit 10
        // with 4 received asks for 6.
        if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - result.digest.size()));
        std::size_t got = 0;
        try {
            got = net::receive_some(socket, block.data(), want);
        } catch (const SystemError&) {
            // timed_out, failed and end_of_stream each end the loop; at most one of them is set.
            result.failed = true;
            break;
        }
        // A read of 0 bytes means the peer has shut down its sending side.
        if (got == 0) {
            result.end_of_stream = true;
            break;
        }
        if (result.head.size() < 4096) {
            // Example: with 4000 bytes in head and 300 received, only 96 are appended.
            result.head.append(block.data(), std::min(got, 4096 - result.head.size()));
        }
        result.digest.update(block.data(), got);
    }
    return result;
}

}  // namespace

void fill_pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size) {
    std::uint64_t seed_mix = splitmix64(seed);
    for (std::size_t i = 0; i < size;) {
        std::uint64_t position = offset + i;
        // Each 8-byte word is splitmix64 of the mixed seed xor the word's index, and byte k of a
        // word is its bits 8k to 8k+7. Example: offset 13 is word 1, byte 5.
        std::uint64_t word = splitmix64(seed_mix ^ (position / 8));
        // Starting mid-word makes the bytes the same however the stream is cut into blocks.
        for (std::uint64_t byte = position % 8; byte < 8 && i < size; ++byte, ++i) {
            out[i] = static_cast<char>((word >> (byte * 8)) & 0xFF);
        }
    }
}

void Digest::update(const char* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        // An FNV-1a step: xor in the byte, then multiply by the 64-bit FNV prime.
        hash_ ^= static_cast<unsigned char>(data[i]);
        hash_ *= 1099511628211ULL;
    }
    size_ += size;
}

Digest pattern_digest(std::uint64_t seed, std::uint64_t size) {
    Digest digest;
    std::vector<char> block(block_size);
    // Full blocks, then a shorter last one; a size of 0 leaves the digest untouched.
    for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        fill_pattern(seed, offset, block.data(), part);
        digest.update(block.data(), part);
    }
    return digest;
}

void send_pattern(const net::Socket& socket, std::uint64_t seed, std::uint64_t size) {
    std::vector<char> block(block_size);
    for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        fill_pattern(seed, offset, block.data(), part);
        // send_all returns only once the whole block is handed over, or it throws, which ends the
        // loop.
        net::send_all(socket, block.data(), part);
    }
}

Received receive(const net::Socket& socket, std::uint64_t limit, Milliseconds timeout) {
    return receive_until(socket, limit, timeout);
}

Received receive_to_end(const net::Socket& socket, Milliseconds timeout) {
    return receive_until(socket, std::nullopt, timeout);
}

Received exchange(const net::Socket& socket, std::uint64_t seed, std::uint64_t size, Milliseconds timeout) {
    // The sender shuts down its side after the last byte, so the peer sees end of stream. The
    // lambda holds socket by reference, so the thread is joined before return.
    std::thread sender([&] {
        try {
            send_pattern(socket, seed, size);
            net::shutdown_send(socket);
        } catch (const SystemError&) {
            // The receiving side reports what came of the connection.
        }
    });
    Received result = receive_to_end(socket, timeout);
    // When the receive stopped on a time-out or a failure, shutting down both sides unblocks a
    // sender stuck in send_all, so the join can return.
    if (!result.end_of_stream) {
        try {
            net::shutdown_both(socket);
        } catch (const SystemError&) {
        }
    }
    sender.join();
    return result;
}

bool round_trip(const net::Socket& socket, const std::string& text, Milliseconds timeout) {
    try {
        net::send_all(socket, text.data(), text.size());
    } catch (const SystemError&) {
        return false;
    }
    Received back = receive(socket, text.size(), timeout);
    // head holds at most 4096 bytes, so a longer text never compares equal.
    return back.head == text;
}

net::Socket connect_with_retry(net::Family family, const std::string& host, int port, Milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            return family == net::Family::ipv6 ? net::connect_ipv6_host(host, port) : net::connect_ipv4(host, port);
        } catch (const SystemError&) {
            // Tries every 10 ms until the deadline has passed, then throws the last failure.
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> connect_failure(net::Family family, const std::string& host, int port) {
    try {
        net::Socket connected =
            family == net::Family::ipv6 ? net::connect_ipv6_host(host, port) : net::connect_ipv4(host, port);
        // The connected socket closes as it leaves scope; success gives nullopt.
        return std::nullopt;
    } catch (const SystemError& failure) {
        return failure.system_error();
    }
}

std::optional<Readiness> wait_for(Poller& poller, const ReadyHandler& handler, Milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // Waits 0.1 s at a time, and discards readiness of other handlers. It runs at least once,
        // even with a zero time-out.
        for (const Readiness& readiness : poller.wait(0.1)) {
            if (readiness.handler == &handler) return readiness;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

int closed_port() {
    // Port 0 lets the system choose a port. The listener closes on return, so nothing listens
    // there from then on.
    net::Socket probe = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 1);
    return net::local_port(probe);
}

net::Socket connect_from(const std::string& source, const std::string& destination, int port, Milliseconds timeout) {
    try {
        // IPv6 only; the source takes port 0. Failure and time-out both give an empty socket.
        net::Address from = net::numeric_address(net::Family::ipv6, source, 0);
        net::Connecting connecting =
            net::start_connect(net::numeric_address(net::Family::ipv6, destination, port), "connect", &from);
        if (!connecting.connected) {
            Poller poller;
            Mark mark;
            poller.watch(connecting.socket, mark, Interest{.connect = true});
            std::optional<Readiness> done = wait_for(poller, mark, timeout);
            // The socket leaves the poller before it is finished or moved out.
            poller.forget(connecting.socket);
            if (!done) return {};
            // A SystemError thrown from here is caught below like any other.
            net::finish_connect(connecting.socket, done->failed, "connect");
        }
        return std::move(connecting.socket);
    } catch (const SystemError&) {
        return {};
    }
}

bool is_refused(const std::optional<int>& failure) {
    // The code is wrapped in a SystemError only to ask is_connection_refused about it.
    return failure && net::is_connection_refused(SystemError("connect", *failure));
}

std::optional<int> connect_failure_once_routed(const std::string& host, int port) {
#ifdef _WIN32
    const int network_unreachable = WSAENETUNREACH;
#else
    const int network_unreachable = ENETUNREACH;
#endif
    std::optional<int> failure;
    wait_until(
        [&] {
            failure = connect_failure(net::Family::ipv6, host, port);
            // Retries while the network is unreachable, for up to 5 s; any other failure, or a
            // success (nullopt), ends the wait at once.
            return failure != network_unreachable;
        },
        5000ms);
    return failure;
}

Service::Service(net::Family family, const std::string& address, int port, Handler handler, int backlog)
    : handler_(std::move(handler)), listener_(net::open_listener(family, address, port, backlog)) {
    // With port 0 this reads back the port the system chose; the acceptor starts only after that.
    port_ = net::local_port(listener_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

Service::~Service() {
    close();
}

void Service::close() {
    // exchange makes a second call, such as the destructor's after an explicit close, return at
    // once.
    if (stopping_.exchange(true)) return;
    // The acceptor is joined first, so no connection or thread is added while those below are
    // handled.
    if (acceptor_.joinable()) acceptor_.join();
    listener_.close();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& connection : connections_) {
            try {
                // Shutting down both sides wakes handlers blocked in receive or send, so their
                // threads can end.
                net::shutdown_both(*connection);
            } catch (const Error&) {
            }
        }
        threads.swap(threads_);
    }
    // Joined outside the lock.
    for (std::thread& thread : threads) thread.join();
    // By now the acceptor and every handler have ended, so no lock is needed.
    connections_.clear();
}

void Service::accept_loop() {
    Poller poller;
    Mark waiting;
    poller.watch(listener_, waiting, {.read = true});
    while (!stopping_) {
        // The 50 ms wait lets stopping_ be checked regularly.
        if (poller.wait(0.05).empty()) continue;
        std::shared_ptr<net::Socket> connection;
        try {
            connection = std::make_shared<net::Socket>(net::accept_connection(listener_).connection);
        } catch (const Error&) {
            // A failed accept is skipped and the loop keeps waiting.
            continue;
        }
        // accepted_ rises before the handler starts; finished_ rises after the handler returns,
        // even when it threw an Error.
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        // The thread holds its own shared_ptr, so the socket outlives its entry in connections_.
        threads_.emplace_back([this, connection] {
            try {
                handler_(*connection);
            } catch (const Error&) {
                // The peer went away or the service is closing; nothing to report.
            }
            ++finished_;
        });
    }
}

Service::Handler echo() {
    return [](net::Socket& connection) {
        std::vector<char> block(block_size);
        for (;;) {
            std::size_t got = net::receive_some(connection, block.data(), block.size());
            // Echoes until the peer shuts down its sending side, then shuts down its own.
            if (got == 0) break;
            net::send_all(connection, block.data(), got);
        }
        net::shutdown_send(connection);
    };
}

Service::Handler reply_after_end(std::uint64_t reply_seed, std::uint64_t reply_size,
                                 std::shared_ptr<Requests> requests) {
    return [=](net::Socket& connection) {
        Digest request;
        std::vector<char> block(block_size);
        for (;;) {
            std::size_t got = net::receive_some(connection, block.data(), block.size());
            if (got == 0) break;
            request.update(block.data(), got);
        }
        {
            std::lock_guard<std::mutex> lock(requests->mutex);
            // The digest is recorded once the request has ended and before the reply goes out, so
            // a test that has the whole reply also finds the digest.
            requests->digests.push_back(request);
        }
        send_pattern(connection, reply_seed, reply_size);
        net::shutdown_send(connection);
    };
}

Service::Handler send_without_reading(std::uint64_t seed, std::uint64_t size,
                                      std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    return [=](net::Socket& connection) {
        // 64 KiB blocks make sent rise in small steps, each after send_all returns. The connection
        // is not shut down at the end.
        std::vector<char> block(64 * 1024);
        for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
            std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
            fill_pattern(seed, offset, block.data(), part);
            net::send_all(connection, block.data(), part);
            *sent += part;
        }
    };
}

}  // namespace tarvex::test
