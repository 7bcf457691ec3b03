#pragma once

// One relayed connection, in both programs: its two sockets, its two directions, where
// it goes, and the step it is at. Every step reads `state` and sets the next one:
//
//   accepted                taken from a listener (AcceptGuard); the loop writes its
//      |                    records and hands it to the outbound side
//   looking_up              the client's only: the resolver's thread looks the remote
//      |                    host up while s1 waits unread
//   waiting_for_descriptor  its lookup or connect found no descriptor while descriptors
//      |                    are short: it waits, as a backlog waits, and is tried again
//      |                    (a lookup again at resume, a connect at each serve)
//   connecting              s2's connect goes on in the readiness wait; one that
//      |                    completes at once (as to this host) goes straight on
//   relaying                a chunk at a time each way (PairRelay)
//      |
//   half_closed             one side has ended its stream: the end went on to the other
//      |                    side, and the other direction goes on
//   closed                  both ends came, or a lookup, connect, receive or send failed
//                           (any step may end here); both sockets are shut down and
//                           closed and the connection leaves its table
//
// Who moves it: OutboundConnections from accepted to connecting and into the relay,
// PairRelay from relaying to closed, either of them to closed on a failure.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class ConnectionTable;
struct Connection;

enum class ConnectionState {
    accepted,
    looking_up,
    waiting_for_descriptor,
    connecting,
    relaying,
    half_closed,
    closed,
};

inline constexpr std::size_t connection_state_count = 7;

// One way of a connection's bytes.
struct Direction {
    net::ChunkBuffer chunk;
    bool ended = false;  // the source reached end of stream
};

// What a loop ties to one connection for as long as it lives (the server's count of its
// client's network): dropped when the connection is closed, at whichever step.
using ConnectionHold = std::shared_ptr<void>;

// Where a connection goes, and what its outbound side knows of that so far.
struct Route {
    std::string where;  // how failures name the target: "connect [host]:80"
    std::string host;   // looked up by name: the name and port
    int port = 0;
    std::optional<net::Address> address;  // given, or the answer of its lookup
    std::optional<net::Address> source;   // connects from here when given
    std::exception_ptr lookup_failure;    // the answer of a lookup that failed, not yet acted on
    bool lookup_under_way = false;        // a request waits for its answer
    // Its connect waits for a descriptor whenever it finds none, not only while they are
    // short: it needs no lookup, so it is its loop's only connection that waits
    // (accepting stops at the shortage it meets). Where several loops each have one,
    // only the first waits (DescriptorPolicy).
    bool waits_at_limit = false;
    std::string preface;  // sent to the target first (the server's PROXY header)
};

// One socket of a connection as the wait knows it: the handler its registration was
// made with. What the wait reports is kept on the connection until a step serves it
// (ConnectionTable::mark_ready).
class ConnectionSide final : public ReadyHandler {
   public:
    ConnectionSide(ConnectionTable& table, Connection& connection, int side) noexcept
        : table_(table), connection_(connection), side_(side) {}
    void ready(const Readiness& readiness) override;

   private:
    ConnectionTable& table_;
    Connection& connection_;
    int side_;
};

// Made by its table, where it stays in place from accept to close.
struct Connection {
    Connection(ConnectionTable& table, std::uint64_t connection_id) noexcept
        : id(connection_id), s1_side(table, *this, 0), s2_side(table, *this, 1) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id;  // in the order of acceptance
    ConnectionState state = ConnectionState::accepted;
    net::Socket s1;        // the accepted connection
    net::Socket s2;        // the outbound one, open once its connect started
    Direction upstream;    // s1 -> s2
    Direction downstream;  // s2 -> s1
    Route route;
    ConnectionHold hold;

    // What s1 and s2 are registered with in the wait, and what it reported of them
    // since a step last served them.
    ConnectionSide s1_side;
    ConnectionSide s2_side;
    Readiness s1_ready;
    Readiness s2_ready;
    bool marked_ready = false;
};

}  // namespace tarvex
