#pragma once

// The relay both programs share: the steps of a connection from relaying to closed
// (s1 the accepted connection, s2 the outbound one), its chunks in flight, and one pass
// over the connections that are ready.
//
// Each direction moves one chunk of at most 100000 bytes at a time. A chunk that the
// destination cannot take at once stays pending; meanwhile its source is not read and
// the destination is watched for room. End of stream on one side shuts down sending on
// the other and the remaining direction goes on (half_closed); the pair is torn down,
// s2 before s1, when both have ended, or at once when a receive or a send fails.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/connection/connection.h"
#include "common/connection/connection_table.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

constexpr std::size_t max_chunk = 100000;

// Shuts down both directions of sock, then closes it. A failure of either step is
// logged as error "socket shutdown failed" and not passed on; sock is released anyway.
void shutdown_socket(net::Socket& sock) noexcept;

// The relay over the connections of `table` that are relaying or half closed: the
// table's pairs, sock_pairs.
class PairRelay {
   public:
    PairRelay(Poller& poller, ConnectionTable& table) : poller_(poller), table_(table) {}
    PairRelay(const PairRelay&) = delete;
    PairRelay& operator=(const PairRelay&) = delete;

    // A new connection of s1 and s2, relaying at once, with `hold` kept for its life.
    // Both sockets come ready for the relay (from a relay listener and start_connect, or
    // through net::prepare_for_relay). When the wait cannot watch them, throws
    // SystemError with both closed and nothing added.
    void add(net::Socket s1, net::Socket s2, ConnectionHold hold = {});
    // Moves `connection`, whose s1 and s2 are connected, to relaying. When the wait
    // cannot watch them (the OS is out of memory for it), throws SystemError with both
    // sockets closed; the connection stays in the table for its caller to close.
    void join(Connection& connection);

    // Serves, in the order of acceptance, every relayed connection that the last wait
    // found ready, then forgets what readiness no step served (ConnectionTable).
    void serve();

    // Shuts down and closes every relayed connection, s1 before s2, as the end
    // sequence does.
    void close_all() noexcept;

    // The pairs being relayed now.
    std::size_t size() const noexcept { return table_.relayed(); }

   private:
    // Serves the pair with what the wait reported of it; false when it must end.
    bool serve_pair(Connection& connection);
    void watch_pair(Connection& connection);
    void tear_down(Connection& connection);

    Poller& poller_;
    ConnectionTable& table_;
};

}  // namespace tarvex
