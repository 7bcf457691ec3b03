#pragma once

// The relay both programs share: socket pairs (s1 the accepted connection, s2 the
// outbound one), their chunks in flight, and one pass over the pairs that are ready.
//
// Each direction moves one chunk of at most 100000 bytes at a time. A chunk that the
// destination cannot take at once stays pending; meanwhile its source is not read and
// the destination is watched for room. End of stream on one side shuts down sending on
// the other and the remaining direction goes on; the pair is torn down when both have
// ended, or at once when a receive or a send fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

constexpr std::size_t max_chunk = 100000;

// Tokens with this bit belong to the loop's listeners, with this one to connections
// whose outbound side is on its way, with this one to the loop's other registrations
// (ConnectionPass::Loop::serve_own); the rest to pairs.
constexpr std::uint64_t listener_token_flag = std::uint64_t{1} << 63;
constexpr std::uint64_t outbound_token_flag = std::uint64_t{1} << 62;
constexpr std::uint64_t loop_token_flag = std::uint64_t{1} << 61;

// Shuts down both directions of sock, then closes it. A failure of either step is
// logged as error "socket shutdown failed" and not passed on; sock is released anyway.
void shutdown_socket(net::Socket& sock) noexcept;

struct Direction {
    net::ChunkBuffer chunk;
    bool ended = false;  // the source reached end of stream
};

// What a loop ties to one connection for as long as it lives (the server's count of its
// client's network): dropped when the connection is closed, at whichever step.
using ConnectionHold = std::shared_ptr<void>;

struct SocketPair {
    net::Socket s1;
    net::Socket s2;
    ConnectionHold hold;
    Direction upstream;    // s1 -> s2
    Direction downstream;  // s2 -> s1
};

class PairRelay {
   public:
    explicit PairRelay(Poller& poller) : poller_(poller) {}
    ~PairRelay();
    PairRelay(const PairRelay&) = delete;
    PairRelay& operator=(const PairRelay&) = delete;

    // Appends the pair to sock_pairs. Both sockets come ready for the relay (from a
    // relay listener and start_connect, or through net::prepare_for_relay). When the
    // wait cannot watch them (the OS is out of memory for it), throws SystemError with
    // both sockets closed and nothing added.
    void add(net::Socket s1, net::Socket s2, ConnectionHold hold = {});

    // Serves, in the order of acceptance, every pair named by a ready pair token;
    // other tokens are ignored.
    void serve(const std::vector<Readiness>& ready);

    // Shuts down and closes every pair, s1 before s2, and empties sock_pairs.
    void close_all() noexcept;

    std::size_t size() const noexcept { return sock_pairs_.size(); }

   private:
    struct PairReadiness {
        Readiness s1;
        Readiness s2;
    };

    bool serve_pair(SocketPair& pair, const PairReadiness& ready);
    void watch_pair(std::uint64_t id, const SocketPair& pair);
    void tear_down(std::uint64_t id);

    Poller& poller_;
    std::map<std::uint64_t, SocketPair> sock_pairs_;  // keyed by acceptance order
    std::uint64_t next_id_ = 1;
    std::vector<Readiness> ready_sockets_;  // kept between passes so a pass allocates nothing
};

}  // namespace tarvex
