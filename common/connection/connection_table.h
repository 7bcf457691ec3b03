#pragma once

// The loop's connections, from accept to close, by id, with how many are at each step.
// The table owns them; the steps (OutboundConnections, PairRelay) move them on through
// move_to() and end them through close().

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/connection/connection.h"
#include "common/os/net.h"

namespace tarvex {

class ConnectionTable {
   public:
    using Map = std::map<std::uint64_t, Connection>;

    // A new connection for `accepted`, in state accepted, with the next id.
    Connection& open(net::Socket accepted);
    // The connection of `id`; null when there is none (any more).
    Connection* find(std::uint64_t id) noexcept;
    // Sets the connection's state; the counts follow.
    void move_to(Connection& connection, ConnectionState state) noexcept;
    // Sets it closed and drops it with whatever sockets it still holds, which the
    // caller has taken out of the wait.
    void close(Connection& connection) noexcept;

    // Keeps what the wait reported of one side of the connection (its ConnectionSide).
    void mark_ready(Connection& connection, int side, const Readiness& readiness);
    // The connections with readiness kept since clear_ready(), in the order of
    // acceptance; some may have gone or been served since.
    const std::vector<std::uint64_t>& ready_in_order();
    // True once for a connection with readiness kept: its s1_ready and s2_ready then
    // hold it until the next mark. A step serves the connection only then.
    bool take_ready(Connection& connection) noexcept;
    // Forgets the readiness not served; the wait reports it again.
    void clear_ready() noexcept;

    // How many connections are at `state` now (closed ones are gone at once: 0).
    std::size_t count(ConnectionState state) const noexcept { return counts_[index(state)]; }
    // Those whose outbound side is on its way: accepted to connecting.
    std::size_t on_their_way() const noexcept;
    // Those in the relay: relaying or half closed.
    std::size_t relayed() const noexcept {
        return count(ConnectionState::relaying) + count(ConnectionState::half_closed);
    }
    std::size_t size() const noexcept { return connections_.size(); }
    // How many connections the table has closed so far.
    std::uint64_t closed() const noexcept { return closed_; }

    // In the order of acceptance.
    Map::iterator begin() noexcept { return connections_.begin(); }
    Map::iterator end() noexcept { return connections_.end(); }

   private:
    static std::size_t index(ConnectionState state) noexcept { return static_cast<std::size_t>(state); }

    Map connections_;
    std::vector<std::uint64_t> ready_;  // marked since clear_ready()
    bool ready_sorted_ = true;
    std::array<std::size_t, connection_state_count> counts_{};
    std::uint64_t next_id_ = 1;
    std::uint64_t closed_ = 0;
};

}  // namespace tarvex
