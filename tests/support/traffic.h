#pragma once

// Test traffic over the project's own socket layer (common/os/net.h), so that it builds
// wherever the programs do: deterministic byte streams and their digests, reads that
// end at a byte count, at end of stream or at a deadline, and small threaded TCP
// services (echo, reply-after-end, send-without-reading).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/files.h"

namespace tarvex::test {

// The bytes of the stream `seed` from `offset` on: the same seed always gives the
// same bytes, different seeds give different ones.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size);

// FNV-1a over a byte stream, with its length.
class Digest {
   public:
    void update(const char* data, std::size_t size) noexcept;
    std::uint64_t value() const noexcept { return hash_; }
    std::uint64_t size() const noexcept { return size_; }
    bool operator==(const Digest&) const = default;

   private:
    std::uint64_t hash_ = 14695981039346656037ULL;
    std::uint64_t size_ = 0;
};

// The digest of the first `size` bytes of stream `seed`.
Digest pattern_digest(std::uint64_t seed, std::uint64_t size);

// Sends the first `size` bytes of stream `seed`, waiting as long as it takes.
// Throws SystemError when the connection fails.
void send_pattern(const net::Socket& socket, std::uint64_t seed, std::uint64_t size);

struct Received {
    Digest digest;
    std::string head;            // the first bytes (up to 4096), for small messages
    bool end_of_stream = false;  // the peer ended its side
    bool failed = false;         // the connection failed (reset)
    bool timed_out = false;
    bool ended() const noexcept { return end_of_stream || failed; }
};

// Reads until `limit` bytes have come, the stream ends or fails, or `timeout` passes.
Received receive(const net::Socket& socket, std::uint64_t limit, Milliseconds timeout);
// Reads until the stream ends or fails, or `timeout` passes.
Received receive_to_end(const net::Socket& socket, Milliseconds timeout);

// Sends `size` bytes of stream `seed` (on a thread of its own) and ends the sending
// side, while reading what comes back until end of stream or `timeout`. A connection
// that has not ended by then is shut down, so that the sender never outlives the call.
Received exchange(const net::Socket& socket, std::uint64_t seed, std::uint64_t size, Milliseconds timeout);

// Sends `text` and reads back as many bytes; true when the same bytes came back in time.
bool round_trip(const net::Socket& socket, const std::string& text, Milliseconds timeout = 5000ms);

// The handler of a registration whose readiness the test reads from the wait's answer:
// it only keeps count of what it was handed.
class Mark final : public ReadyHandler {
   public:
    void ready(const Readiness&) override { ++handed; }
    int handed = 0;
};

// Waits for the poller to hand `handler` a readiness; that readiness, or nullopt at the
// deadline.
std::optional<Readiness> wait_for(Poller& poller, const ReadyHandler& handler, Milliseconds timeout);

// A port on 127.0.0.1 where nothing listens: one that a closed listener just had.
int closed_port();

// An IPv6 connection from `source` (an address of this host) to [destination]:port, its
// connect completed within `timeout`; an invalid socket when it failed or did not complete.
net::Socket connect_from(const std::string& source, const std::string& destination, int port,
                         Milliseconds timeout = 5000ms);

// Connects, retrying refused attempts until `timeout`; throws the last failure.
net::Socket connect_with_retry(net::Family family, const std::string& host, int port, Milliseconds timeout);
// One connect attempt; the failure's system error number, or nullopt when it connected.
// Ask is_refused for "nothing listens there": any other failure (the address does not
// route, say) proves nothing about the listener.
std::optional<int> connect_failure(net::Family family, const std::string& host, int port);
// The same over IPv6, retried for up to 5 s while the address does not route yet (a
// no-DAD address just added to lo can answer ENETUNREACH for a moment).
std::optional<int> connect_failure_once_routed(const std::string& host, int port);
// Whether connect_failure's answer is a connect that found no listener, as the platform
// layer tells (net::is_connection_refused).
bool is_refused(const std::optional<int>& failure);

// A TCP service on its own threads: one accepting, one per connection running the
// handler. Going away (close() or the destructor) stops accepting, shuts every
// connection down and joins the threads.
class Service {
   public:
    using Handler = std::function<void(net::Socket&)>;

    // `backlog`: the listener's; a burst larger than it overflows the listener.
    Service(net::Family family, const std::string& address, int port, Handler handler, int backlog = 64);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const noexcept { return port_; }
    int accepted() const noexcept { return accepted_; }
    // Connections whose handler has returned (for echo: the peer ended or failed).
    int finished() const noexcept { return finished_; }
    void close();

   private:
    void accept_loop();

    int port_;
    Handler handler_;
    net::Socket listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<net::Socket>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Sends back every byte it receives; at end of stream ends its own side.
Service::Handler echo();

// What a reply_after_end service received on its connections, in order.
struct Requests {
    std::mutex mutex;
    std::vector<Digest> digests;
};

// Reads until end of stream, records the digest, then sends `reply_size` bytes of
// stream `reply_seed` and closes.
Service::Handler reply_after_end(std::uint64_t reply_seed, std::uint64_t reply_size,
                                 std::shared_ptr<Requests> requests);

// Sends `size` bytes of stream `seed` without reading anything, counting in `sent`.
Service::Handler send_without_reading(std::uint64_t seed, std::uint64_t size,
                                      std::shared_ptr<std::atomic<std::uint64_t>> sent);

}  // namespace tarvex::test
