#pragma once

// The pass both loops run, in one place so that the two programs cannot drift apart:
//   1. the log file reopens when that was asked for;
//   2. the loop's own work before the wait (the server's scans);
//   3. once an accept pause has run out, connections that found no descriptor for
//      their outbound side may fail again; the listeners come back into the wait once
//      no connection waits for a descriptor any more (DescriptorPolicy, the one home of
//      what happens at the descriptor limit);
//   4. the readiness wait, as long as the loop allows; the console interrupt ends it
//      early and the pass with it (Outcome::interrupted). It hands each ready
//      registration to its own handler: a ready Listener accepts what waits on it
//      (AcceptGuard), each connection going to the loop's own take(), and accepting
//      pauses as soon as descriptors run out there or on a connection's way out; a
//      connection's side keeps its readiness for the steps below; the loop's own
//      registrations (the server's listener notices) serve themselves;
//   5. the outbound side (connects completed, lookups answered);
//   6. the relay; what descriptors it gave back go to the connections that wait for
//      one, and a pair that ended ends the accept pause at the next pass. While accepting is paused, or a connection
//      waits for a descriptor, the listeners are out of the wait: new connections wait in their backlogs, and the
//      descriptors that come back serve those already accepted first.
// What the loop adds is its listeners, what becomes of a connection accepted on one, and
// whether an exceptional listener ends it. One connection's steps: connection.h.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/connection/accept_guard.h"
#include "common/connection/connection_table.h"
#include "common/connection/descriptor_policy.h"
#include "common/connection/outbound.h"
#include "common/connection/relay.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class ConnectionPass {
   public:
    // One of a loop's listeners, registered with the wait under itself. The loop owns it
    // and keeps it in place while it is watched.
    class Listener : public ReadyHandler {
       public:
        // `accept_failure`: the error record of a failed accept, its "%s" filled with
        // `value`. Puts the socket into the wait; throws SystemError when it cannot.
        Listener(ConnectionPass& pass, net::Socket socket, const char* accept_failure, std::string value);
        // The same for a listener held with others (the server's bridge set holds its
        // bridges): the socket closes once the last holder has let it go, each loop's
        // Listener after taking it out of its wait. `several_loops`: every loop of the
        // process accepts on it, each through a Listener of its own (Interest::shared).
        Listener(ConnectionPass& pass, std::shared_ptr<net::Socket> shared_socket, const char* accept_failure,
                 std::string value, bool several_loops);
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        const net::Socket& socket() const noexcept { return *socket_; }
        // Puts the listener into the wait, or takes it out.
        void watch(bool watched);
        // Takes it out of the wait and closes it; a shared one is let go, and closed
        // here when no other loop holds it any more.
        void close();

       protected:
        ~Listener() = default;

       private:
        friend class ConnectionPass;
        // A connection accepted here: the loop writes its records and starts its
        // outbound side through the pass's outbound().
        virtual void take(net::Accepted&& accepted) = 0;
        // It is in the exceptional set. False ends the loop at once, without serving
        // the outbound side or the pairs in this pass.
        virtual bool exceptional() = 0;
        void ready(const Readiness& readiness) final;

        ConnectionPass& pass_;
        std::shared_ptr<net::Socket> socket_;
        bool shared_;
        const char* accept_failure_;
        std::string value_;
    };

    // What a loop gives the pass.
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

       protected:
        ~Loop() = default;
    };

    // `report` is told of every failed outbound connection (OutboundConnections).
    ConnectionPass(Poller& poller, OutboundConnections::FailureReport report);

    // How a pass ended: the loop goes on, or it ends, and why.
    enum class Outcome {
        go_on,
        listener_ended,  // a Listener's exceptional() said so: the end sequence follows
        interrupted,     // the console interrupt reached the wait (poller.h): the one
                         // place where the loop sees it; nothing more is served
    };

    // One pass for `loop`.
    Outcome run(Loop& loop);

    // The end sequence: the listeners, every connection still on its way, every pair.
    void end(Loop& loop);
    // The same for several loops at once, which no longer run: its records once, each
    // step for every loop before the next step.
    struct Member {
        ConnectionPass& pass;
        Loop& loop;
    };
    static void end(const std::vector<Member>& loops);

    // A shortage of descriptors is `shortage`'s, shared with the other `loops` - 1
    // loops, and this loop takes its share of each accept batch (AcceptGuard).
    void share_shortage(DescriptorShortage& shortage, int loops) noexcept {
        descriptors_.share(shortage);
        accept_guard_.share_batch(loops);
    }

    Poller& poller() noexcept { return poller_; }
    OutboundConnections& outbound() noexcept { return outbound_; }
    // The pairs being relayed now.
    std::size_t pairs() const noexcept { return relay_.size(); }

   private:
    // True when it took a connection.
    bool accept_waiting(Listener& listener);
    bool accepting() const noexcept;

    Poller& poller_;
    ConnectionTable connections_;  // every connection of the loop, from accept to close
    DescriptorPolicy descriptors_;
    PairRelay relay_;
    OutboundConnections outbound_;
    AcceptGuard accept_guard_;
    bool ending_ = false;  // a listener's exceptional condition ends the loop
};

}  // namespace tarvex
