#pragma once

// The outbound side of new connections, for both loops. An accepted connection waits
// here, unread, while its outbound connection is looked up and connected; once that
// connect completes the two join the relay as a pair. Nothing here waits: lookups run
// on the resolver's thread and connects complete in the readiness wait, so one slow
// service or name server holds up only its own connections.
//
// While descriptors are short (from hold() or a failure for want of one, until
// resume()), a connection that finds no descriptor waits instead of failing on its
// own, as connections wait in a listener's backlog while accepting pauses: its connect
// is tried again at each serve, its lookup made again at resume(). Only the first such
// failure of a shortage is reported and ends its connection.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/connection/relay.h"
#include "common/connection/resolver.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class OutboundConnections {
   public:
    // Told of every outbound connection that fails (lookup, socket or connect), before
    // its accepted connection is closed.
    using FailureReport = std::function<void(const SystemError& failure)>;

    // `lookup` is the system's resolver unless a test gives its own.
    OutboundConnections(Poller& poller, PairRelay& relay, FailureReport report,
                        Resolver::Lookup lookup = net::resolve_ipv6);
    ~OutboundConnections();
    OutboundConnections(const OutboundConnections&) = delete;
    OutboundConnections& operator=(const OutboundConnections&) = delete;

    // What a loop gives one connection beside its target: `hold`, kept as long as the
    // connection lives (on its way out, then in its pair); `preface`, bytes sent to the
    // target the moment the connect completes, before any of the accepted side's (the
    // server's PROXY header; net::send_preface), a failure of which fails the connect.
    struct Extras {
        ConnectionHold hold;
        std::string preface;
    };

    // Connects a new socket to target for `accepted`; from `source` when given (see
    // net::start_connect), else from the address the system picks.
    void connect(net::Socket accepted, const net::Address& target, const net::Address* source = nullptr,
                 Extras extras = {});
    // Looks host up for IPv6 addresses only, then connects to the first one found.
    void connect_by_name(net::Socket accepted, const std::string& host, int port);

    // Finishes the connects that the wait reported and the lookups that were answered,
    // in the order of their answers; tokens of others are ignored. A failure that the
    // loop does not survive leaves the answers after it waiting here.
    void serve(const std::vector<Readiness>& ready);

    // True once after an outbound connection failed for lack of descriptors or
    // buffers: the loop then pauses accepting, as after such a failed accept. Such a
    // failure holds the answered lookups too.
    bool take_exhaustion() noexcept;
    // Descriptors are short from now until resume() (see above).
    void hold() noexcept;
    void resume();
    // True while a connection waits for a descriptor; the loop then accepts no more.
    bool waiting() const noexcept { return !answered_.empty() || !lookup_again_.empty() || looking_up_again_ > 0; }
    // Tries the connections that wait for a descriptor again, as serve() does.
    void retry_waiting() { finish_lookups(); }

    // Closes every connection still on its way.
    void close_all() noexcept;

    std::size_t size() const noexcept {
        return connecting_.size() + looking_up_.size() + answered_.size() + lookup_again_.size();
    }

   private:
    // A connection on its way out: looking up, waiting with its answer, or connecting.
    struct Pending {
        net::Socket accepted;
        std::string where;  // how failures name the target: "connect [host]:80"
        std::string host;   // looked up by name: the name and port
        int port = 0;
        net::Socket outbound;          // open once the connect has started
        bool looked_up_again = false;  // its first lookup found no descriptor
        Extras extras;
    };
    struct Answered {
        Pending pending;
        Resolver::Answer answer;
    };

    // False when no descriptor was to be had and may_wait: pending is as it was.
    bool start(std::uint64_t id, Pending& pending, const net::Address& target, const net::Address* source,
               bool may_wait);
    void finish(std::uint64_t id, const Readiness& readiness);
    void fail(Pending& pending, const SystemError& failure);
    // Hands the pair to the relay, its preface sent first; a pair it cannot take fails
    // like a connect.
    void join_relay(Pending& pending, net::Socket outbound);
    void send_preface(net::Socket& outbound, const Pending& pending);
    void finish_lookups();
    void request_lookup(std::uint64_t id, Pending pending);
    // False when the answer waits on, at the front of answered_.
    bool act_on(Answered& answered);
    void ask_again();

    Poller& poller_;
    PairRelay& relay_;
    FailureReport report_;
    std::unique_ptr<Resolver> resolver_;  // made at the first lookup
    std::map<std::uint64_t, Pending> connecting_;
    std::map<std::uint64_t, Pending> looking_up_;                  // by lookup id
    std::deque<Answered> answered_;                                // not yet acted on, in order
    std::vector<std::pair<std::uint64_t, Pending>> lookup_again_;  // at resume()
    std::size_t looking_up_again_ = 0;                             // of looking_up_
    Resolver::Lookup lookup_;
    std::uint64_t next_id_ = 1;
    bool exhausted_ = false;
    bool holding_ = false;
    bool ask_again_now_ = false;
};

}  // namespace tarvex
