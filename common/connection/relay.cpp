#include "common/connection/relay.h"

#include <algorithm>
#include <optional>

#include "common/connection/connection_state.h"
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

std::uint64_t token_of(std::uint64_t id, int side) {
    return id * 2 + static_cast<std::uint64_t>(side);
}

// Moves what this pass allows in one direction. Returns false when the pair must end.
bool serve_direction(Direction& direction, const Direction& other, const net::Socket& source,
                     const net::Socket& destination, bool source_readable, bool destination_writable,
                     const DirectionMessages& messages) {
    if (direction.chunk.pending() > 0 && destination_writable) {
        try {
            direction.chunk.send_to(destination);
        } catch (const SystemError& failure) {
            log::error(messages.send_failed, &failure);
            return false;
        }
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
    try {
        direction.chunk.send_to(destination);
    } catch (const SystemError& failure) {
        log::error(messages.send_failed, &failure);
        return false;
    }
    return true;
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

}  // namespace

void shutdown_socket(net::Socket& sock) noexcept {
    try {
        net::shutdown_both(sock);
    } catch (const SystemError&) {
        log::error("socket shutdown failed");
    }
    close_socket(sock);
}

PairRelay::~PairRelay() = default;

void PairRelay::add(net::Socket s1, net::Socket s2, ConnectionHold hold) {
    std::uint64_t id = next_id_++;
    SocketPair& pair = sock_pairs_[id];
    pair.s1 = std::move(s1);
    pair.s2 = std::move(s2);
    pair.hold = std::move(hold);
    try {
        watch_pair(id, pair);
    } catch (const SystemError&) {
        // A pair the wait does not watch would never be served nor torn down.
        poller_.forget_closing(pair.s1);
        poller_.forget_closing(pair.s2);
        sock_pairs_.erase(id);
        throw;
    }
}

void PairRelay::serve(const std::vector<Readiness>& ready) {
    ready_sockets_.clear();
    for (const Readiness& readiness : ready) {
        constexpr std::uint64_t not_pairs = listener_token_flag | outbound_token_flag | loop_token_flag;
        if (!(readiness.token & not_pairs)) ready_sockets_.push_back(readiness);
    }
    // A pair's tokens are id * 2 + side: in token order the pairs come in the order of
    // acceptance, each with its s1 before its s2.
    std::sort(ready_sockets_.begin(), ready_sockets_.end(),
              [](const Readiness& a, const Readiness& b) { return a.token < b.token; });
    for (std::size_t i = 0; i < ready_sockets_.size();) {
        std::uint64_t id = ready_sockets_[i].token / 2;
        PairReadiness readiness;
        for (; i < ready_sockets_.size() && ready_sockets_[i].token / 2 == id; ++i) {
            (ready_sockets_[i].token % 2 == 0 ? readiness.s1 : readiness.s2) = ready_sockets_[i];
        }
        auto found = sock_pairs_.find(id);
        if (found == sock_pairs_.end()) continue;
        if (serve_pair(found->second, readiness)) {
            watch_pair(id, found->second);
        } else {
            tear_down(id);
        }
    }
}

bool PairRelay::serve_pair(SocketPair& pair, const PairReadiness& ready) {
    bool keep = serve_direction(pair.upstream, pair.downstream, pair.s1, pair.s2, ready.s1.readable, ready.s2.writable,
                                upstream_messages);
    // Runs even when the first direction failed, so what s2 delivered still reaches s1.
    keep = serve_direction(pair.downstream, pair.upstream, pair.s2, pair.s1, ready.s2.readable, ready.s1.writable,
                           downstream_messages) &&
           keep;
    if (ready.s1.exceptional) log::debug("s1 in xlist");
    if (ready.s2.exceptional) log::debug("s2 in xlist");
    // A side whose own direction has ended and that nothing waits to be sent to is
    // neither read nor written: its peer's reset shows only as a failure, and then
    // nothing can be sent to that peer any more.
    if (keep && failed_after_end(ready.s1, pair.upstream)) {
        log_send_failure(pair.s1, downstream_messages);
        return false;
    }
    if (keep && failed_after_end(ready.s2, pair.downstream)) {
        log_send_failure(pair.s2, upstream_messages);
        return false;
    }
    return keep && state_of(pair) != ConnectionState::closed;
}

void PairRelay::watch_pair(std::uint64_t id, const SocketPair& pair) {
    poller_.watch(pair.s1, token_of(id, 0), interest_for(pair.upstream, pair.downstream));
    poller_.watch(pair.s2, token_of(id, 1), interest_for(pair.downstream, pair.upstream));
}

void PairRelay::tear_down(std::uint64_t id) {
    auto found = sock_pairs_.find(id);
    SocketPair& pair = found->second;
    poller_.forget_closing(pair.s1);
    poller_.forget_closing(pair.s2);
    if (state_of(pair) == ConnectionState::closed) {
        // Both peers have ended and nothing is unread: the close sends what end of
        // stream is still owed, so a shutdown of both directions would add nothing.
        close_socket(pair.s2);
        close_socket(pair.s1);
    } else {
        shutdown_socket(pair.s2);
        shutdown_socket(pair.s1);
    }
    sock_pairs_.erase(found);
}

void PairRelay::close_all() noexcept {
    for (auto& [id, pair] : sock_pairs_) {
        poller_.forget_closing(pair.s1);
        poller_.forget_closing(pair.s2);
        shutdown_socket(pair.s1);
        shutdown_socket(pair.s2);
    }
    sock_pairs_.clear();
}

}  // namespace tarvex
