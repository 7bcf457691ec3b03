/*
 * Keeps the loop's connections in a map ordered by ids that only grow, so iteration follows
 * acceptance, with a count per state that every move_to and close keeps in step. Readiness from
 * the wait is gathered per connection: the first mark since it was last taken clears both sides
 * and queues its id once, a step takes it with take_ready, and clear_ready forgets what no step
 * took.
 */
#include "common/connection/connection_table.h"

#include <algorithm>
#include <utility>

namespace tarvex {

Connection& ConnectionTable::open(net::Socket accepted) {
    std::uint64_t id = next_id_++;
    // The Connection is built with the table and its id; next_id_ only grows, so an id is never
    // reused.
    Connection& connection = connections_.try_emplace(id, *this, id).first->second;
    connection.s1 = std::move(accepted);
    ++counts_[index(ConnectionState::accepted)];
    return connection;
}

Connection* ConnectionTable::find(std::uint64_t id) noexcept {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : &found->second;
}

void ConnectionTable::move_to(Connection& connection, ConnectionState state) noexcept {
    --counts_[index(connection.state)];
    ++counts_[index(state)];
    connection.state = state;
}

void ConnectionTable::close(Connection& connection) noexcept {
    move_to(connection, ConnectionState::closed);
    // The closed count is undone at once, as the connection is erased next: count(closed) stays 0.
    --counts_[index(ConnectionState::closed)];
    ++closed_;
    connections_.erase(connection.id);
}

void ConnectionSide::ready(const Readiness& readiness) {
    table_.mark_ready(connection_, side_, readiness);
}

void ConnectionTable::mark_ready(Connection& connection, int side, const Readiness& readiness) {
    if (!connection.marked_ready) {
        // What an earlier wait reported has been served or is reported anew.
        connection.marked_ready = true;
        connection.s1_ready = {};
        connection.s2_ready = {};
        // ready_ stays sorted while ids arrive rising; a lower id after a higher one, such as 7
        // after 9, leaves a sort for ready_in_order().
        if (!ready_.empty() && ready_.back() > connection.id) ready_sorted_ = false;
        ready_.push_back(connection.id);
    }
    (side == 0 ? connection.s1_ready : connection.s2_ready) = readiness;
}

const std::vector<std::uint64_t>& ConnectionTable::ready_in_order() {
    if (!ready_sorted_) std::sort(ready_.begin(), ready_.end());
    ready_sorted_ = true;
    return ready_;
}

bool ConnectionTable::take_ready(Connection& connection) noexcept {
    // Returns the mark and clears it, so a second call before the next mark gives false.
    return std::exchange(connection.marked_ready, false);
}

void ConnectionTable::clear_ready() noexcept {
    for (std::uint64_t id : ready_) {
        // Ids of connections closed since their mark are skipped.
        if (Connection* connection = find(id)) connection->marked_ready = false;
    }
    ready_.clear();
    ready_sorted_ = true;
}

std::size_t ConnectionTable::on_their_way() const noexcept {
    return count(ConnectionState::accepted) + count(ConnectionState::looking_up) +
           count(ConnectionState::waiting_for_descriptor) + count(ConnectionState::connecting);
}

}  // namespace tarvex
