#pragma once

// The pass both loops run, in one place so that the two programs cannot drift apart:
//   1. the log file reopens when that was asked for;
//   2. the loop's own work before the wait (the server's scans);
//   3. once an accept pause has run out, connections that found no descriptor for
//      their outbound side may fail again (OutboundConnections::hold); the listeners
//      come back into the wait once no connection waits for a descriptor any more;
//   4. the readiness wait, as long as the loop allows; the loop serves what it watches
//      beside its listeners (tokens with loop_token_flag) first;
//   5. each ready listener gives what waits on it (AcceptGuard), each connection going
//      to the loop's own `take`; accepting pauses as soon as descriptors run out there
//      or on a connection's way out;
//   6. the outbound side (lookups answered, connects completed), then the same
//      exhaustion check;
//   7. the relay; what descriptors it gave back go to the connections that wait for
//      one. While accepting is paused, or a connection waits for a descriptor, the
//      listeners are out of the wait: new connections wait in their backlogs, and
//      the descriptors that come back serve those already accepted first.
// What the loop adds is its listeners, what becomes of a connection accepted on one, and
// whether an exceptional listener ends it. One connection's steps: connection.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/connection/accept_guard.h"
#include "common/connection/connection_table.h"
#include "common/connection/outbound.h"
#include "common/connection/relay.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class ConnectionPass {
   public:
    // A loop's listener as a pass sees it.
    struct Listener {
        const net::Socket* socket = nullptr;  // null: the token names no listener of the loop
        const char* accept_failure = "";      // error record of a failed accept; "%s" is `value`
        std::string value;
    };

    // What a loop gives the pass. Listener tokens carry listener_token_flag.
    class Loop {
       public:
        // Step 2; may open and watch listeners of its own.
        virtual void before_wait() = 0;
        // Step 4: the longest wait, read after the listeners came back.
        virtual double wait_seconds() = 0;
        // Puts every listener into the wait, or takes every one out of it.
        virtual void watch_listeners(bool watched) = 0;
        // The end sequence's step for the listeners: each is dropped from the wait and closed.
        virtual void close_listeners() = 0;
        virtual Listener listener_of(std::uint64_t token) = 0;
        // Step 4, right after the wait: readiness of the loop's other registrations, those
        // with loop_token_flag; the rest is the pass's.
        virtual void serve_own(const std::vector<Readiness>& ready) { static_cast<void>(ready); }
        // A connection accepted on the listener of `token`: the loop writes its records
        // and starts its outbound side through outbound().
        virtual void take(std::uint64_t token, net::Accepted&& accepted) = 0;
        // The listener of `token` is in the exceptional set. False ends the loop at once,
        // without serving the outbound side or the pairs in this pass.
        virtual bool listener_exceptional(std::uint64_t token) = 0;

       protected:
        ~Loop() = default;
    };

    // `report` is told of every failed outbound connection (OutboundConnections).
    ConnectionPass(Poller& poller, OutboundConnections::FailureReport report);

    // One pass for `loop`. False when the loop ends (listener_exceptional said so).
    bool run(Loop& loop);

    // The end sequence: the listeners, every connection still on its way, every pair.
    void end(Loop& loop);

    OutboundConnections& outbound() noexcept { return outbound_; }
    // The pairs being relayed now.
    std::size_t pairs() const noexcept { return relay_.size(); }

   private:
    void accept_waiting(Loop& loop, std::uint64_t token, const Listener& listener);
    void pause_on_exhaustion() noexcept;
    bool accepting() const noexcept;

    Poller& poller_;
    ConnectionTable connections_;  // every connection of the loop, from accept to close
    PairRelay relay_;
    OutboundConnections outbound_;
    AcceptGuard accept_guard_;
    bool listeners_out_ = false;  // taken out of the wait, not yet put back
};

}  // namespace tarvex
