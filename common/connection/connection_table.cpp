#include "common/connection/connection_table.h"

#include <utility>

namespace tarvex {

Connection& ConnectionTable::open(net::Socket accepted) {
    std::uint64_t id = next_id_++;
    Connection& connection = connections_[id];
    connection.id = id;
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
    --counts_[index(ConnectionState::closed)];
    connections_.erase(connection.id);
}

std::size_t ConnectionTable::on_their_way() const noexcept {
    return count(ConnectionState::accepted) + count(ConnectionState::looking_up) +
           count(ConnectionState::waiting_for_descriptor) + count(ConnectionState::connecting);
}

}  // namespace tarvex
