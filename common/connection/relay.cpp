#include "common/connection/relay.h"

#include <optional>

#include "common/error.h"
#include "common/log.h"

namespace tarvex {

namespace {

// The texts one direction writes; s1 -> s2 and s2 -> s1 differ only in the names.
struct DirectionMessages {
    const char* receive_failed;
    const char* end_of_stream;
    const char* send_failed;
};

constexpr DirectionMessages upstream_messages{"s1.recv() exception, probably closed by remote end", "shutdown1",
                                              "s2.send() exception"};
constexpr DirectionMessages downstream_messages{"s2.recv() exception, probably closed by remote end", "shutdown2",
                                                "s1.send() exception"};

// Sends what is pending of the direction's chunk. False when the send failed: the pair
// must end.
bool send_chunk(Direction& direction, const net::Socket& destination, const DirectionMessages& messages) {
    try {
        direction.chunk.send_to(destination);
    } catch (const SystemError& failure) {
        log::error(messages.send_failed, &failure);
        return false;
    }
    return true;
}

// Moves what this pass allows in one direction. Returns false when the pair must end.
bool serve_direction(Direction& direction, const Direction& other, const net::Socket& source,
                     const net::Socket& destination, bool source_readable, bool destination_writable,
                     const DirectionMessages& messages) {
    if (direction.chunk.pending() > 0 && destination_writable && !send_chunk(direction, destination, messages)) {
        return false;
    }
    if (!source_readable || direction.ended || direction.chunk.pending() > 0) return true;

    std::optional<std::size_t> received;
    try {
        received = direction.chunk.receive_from(source, max_chunk);
    } catch (const SystemError&) {
        log::debug(messages.receive_failed);
        return false;
    }
    if (!received) return true;
    if (*received == 0) {
        log::debug(messages.end_of_stream);
        direction.ended = true;
        // With both directions ended the pair is closed in this pass, and the close
        // sends the end of stream itself.
        if (other.ended) return true;
        try {
            net::shutdown_send(destination);
        } catch (const SystemError&) {
            // The destination is gone; its own receive reports that in a later pass.
        }
        return true;
    }
    return send_chunk(direction, destination, messages);
}

// The close step of shutdown_socket, with its message.
void close_socket(net::Socket& sock) noexcept {
    try {
        sock.close();
    } catch (const SystemError&) {
        log::error("socket shutdown failed");
    }
}

bool failed_after_end(const Readiness& readiness, const Direction& own) {
    return readiness.failed && own.ended && !readiness.writable;
}

void log_send_failure(const net::Socket& failed, const DirectionMessages& toward_it) {
    try {
        net::throw_connection_failure(failed, "send");
    } catch (const SystemError& failure) {
        log::error(toward_it.send_failed, &failure);
    }
}

Interest interest_for(const Direction& outgoing, const Direction& incoming) {
    Interest interest;
    interest.read = !outgoing.ended && outgoing.chunk.pending() == 0;
    interest.exceptional = interest.read;
    interest.write = incoming.chunk.pending() > 0;
    return interest;
}

// The step a relayed connection is at once its directions have been served.
ConnectionState relay_state_of(const Connection& connection) noexcept {
    if (connection.upstream.ended && connection.downstream.ended) return ConnectionState::closed;
    if (connection.upstream.ended || connection.downstream.ended) return ConnectionState::half_closed;
    return ConnectionState::relaying;
}

}  // namespace

void shutdown_socket(net::Socket& sock) noexcept {
    try {
        net::shutdown_both(sock);
    } catch (const SystemError&) {
        log::error("socket shutdown failed");
    }
    close_socket(sock);
}

void PairRelay::add(net::Socket s1, net::Socket s2, ConnectionHold hold) {
    Connection& connection = table_.open(std::move(s1));
    connection.s2 = std::move(s2);
    connection.hold = std::move(hold);
    try {
        join(connection);
    } catch (const SystemError&) {
        table_.close(connection);
        throw;
    }
}

void PairRelay::join(Connection& connection) {
    try {
        watch_pair(connection);
    } catch (const SystemError&) {
        // A pair the wait does not watch would never be served nor torn down.
        poller_.forget_closing(connection.s1);
        poller_.forget_closing(connection.s2);
        connection.s2 = net::Socket();
        connection.s1 = net::Socket();
        throw;
    }
    table_.move_to(connection, ConnectionState::relaying);
}

void PairRelay::serve() {
    for (std::uint64_t id : table_.ready_in_order()) {
        Connection* connection = table_.find(id);
        if (connection == nullptr ||
            (connection->state != ConnectionState::relaying && connection->state != ConnectionState::half_closed)) {
            continue;
        }
        if (!table_.take_ready(*connection)) continue;
        if (serve_pair(*connection)) {
            table_.move_to(*connection, relay_state_of(*connection));
            watch_pair(*connection);
        } else {
            tear_down(*connection);
        }
    }
    table_.clear_ready();
}

bool PairRelay::serve_pair(Connection& pair) {
    const Readiness& s1 = pair.s1_ready;
    const Readiness& s2 = pair.s2_ready;
    bool keep =
        serve_direction(pair.upstream, pair.downstream, pair.s1, pair.s2, s1.readable, s2.writable, upstream_messages);
    // Runs even when the first direction failed, so what s2 delivered still reaches s1.
    keep = serve_direction(pair.downstream, pair.upstream, pair.s2, pair.s1, s2.readable, s1.writable,
                           downstream_messages) &&
           keep;
    if (s1.exceptional) log::debug("s1 in xlist");
    if (s2.exceptional) log::debug("s2 in xlist");
    // A side whose own direction has ended and that nothing waits to be sent to is
    // neither read nor written: its peer's reset shows only as a failure, and then
    // nothing can be sent to that peer any more.
    if (keep && failed_after_end(s1, pair.upstream)) {
        log_send_failure(pair.s1, downstream_messages);
        return false;
    }
    if (keep && failed_after_end(s2, pair.downstream)) {
        log_send_failure(pair.s2, upstream_messages);
        return false;
    }
    return keep && relay_state_of(pair) != ConnectionState::closed;
}

void PairRelay::watch_pair(Connection& pair) {
    poller_.watch(pair.s1, pair.s1_side, interest_for(pair.upstream, pair.downstream));
    poller_.watch(pair.s2, pair.s2_side, interest_for(pair.downstream, pair.upstream));
}

void PairRelay::tear_down(Connection& pair) {
    poller_.forget_closing(pair.s1);
    poller_.forget_closing(pair.s2);
    if (relay_state_of(pair) == ConnectionState::closed) {
        // Both peers have ended and nothing is unread: the close sends what end of
        // stream is still owed, so a shutdown of both directions would add nothing.
        close_socket(pair.s2);
        close_socket(pair.s1);
    } else {
        shutdown_socket(pair.s2);
        shutdown_socket(pair.s1);
    }
    table_.close(pair);
}

void PairRelay::close_all() noexcept {
    for (auto next = table_.begin(); next != table_.end();) {
        Connection& pair = (next++)->second;
        if (pair.state != ConnectionState::relaying && pair.state != ConnectionState::half_closed) continue;
        poller_.forget_closing(pair.s1);
        poller_.forget_closing(pair.s2);
        shutdown_socket(pair.s1);
        shutdown_socket(pair.s2);
        table_.close(pair);
    }
}

}  // namespace tarvex
