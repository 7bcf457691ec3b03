#pragma once

// The life of one relayed connection, in both programs, step by step:
//
//   accepted     AcceptGuard took it from a listener; the loop writes its records and
//      |         hands it to the outbound side (OutboundConnections)
//   looking_up   the client's only: the resolver's thread looks the remote host up
//      |         while the accepted socket waits unread (and waits on, with its
//      |         answer, while descriptors are short: OutboundConnections::hold)
//   connecting   the outbound socket's connect goes on in the readiness wait; one that
//      |         completes at once (as to this host) goes straight on
//   relaying     a SocketPair in PairRelay: a chunk at a time each way
//      |
//   half_closed  one side has ended its stream: the end went on to the other side,
//      |         and the other direction goes on
//   closed       both ends came, or a lookup, connect, receive or send failed (any
//                step may end here); both sockets are shut down and closed
//
// Where a connection is tells its step: the outbound side's maps hold the first
// three, sock_pairs the next two (state_of below).

#include "common/connection/relay.h"

namespace tarvex {

enum class ConnectionState { accepted, looking_up, connecting, relaying, half_closed, closed };

// The step of a pair in the relay.
inline ConnectionState state_of(const SocketPair& pair) noexcept {
    if (pair.upstream.ended && pair.downstream.ended) return ConnectionState::closed;
    if (pair.upstream.ended || pair.downstream.ended) return ConnectionState::half_closed;
    return ConnectionState::relaying;
}

}  // namespace tarvex
