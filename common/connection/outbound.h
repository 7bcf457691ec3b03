#pragma once

// The outbound side of new connections, for both loops: the steps that move a
// connection from accepted to relaying (connection.h). Its s1 waits, unread, while its
// outbound connection is looked up and connected; once that connect completes the
// connection joins the relay. Nothing here waits: lookups run on the resolver's thread
// and connects complete in the readiness wait, so one slow service or name server holds
// up only its own connections.
//
// While descriptors are short (DescriptorPolicy), a connection that finds no descriptor
// waits (waiting_for_descriptor) instead of failing on its own, as connections wait in
// a listener's backlog while accepting pauses: its connect is tried again at each
// serve, its lookup made again at resume(). Of those that are looked up, the first such
// failure of a shortage is reported and ends its connection (its accepted socket gives
// the others a descriptor: lookups under way could otherwise hold every one), and so
// does one while no pair or connect could give a descriptor back; it tells the policy. A connection given its target
// (connect()) waits from the first shortage on: it writes the shortage's record, tells the policy, and is never closed
// for it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/connection/connection.h"
#include "common/connection/connection_table.h"
#include "common/connection/descriptor_policy.h"
#include "common/connection/relay.h"
#include "common/connection/resolver.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class OutboundConnections {
   public:
    // Told of every outbound connection that fails (lookup, socket or connect), before
    // its accepted connection is closed; of those closed for want of a descriptor, once
    // a second at most (DescriptorPolicy::ran_out).
    using FailureReport = std::function<void(const SystemError& failure)>;

    // Its connections are those of `table` on their way out; `relay` takes them on;
    // `policy` says whether they may wait for a descriptor. `lookup` is the system's
    // resolver unless a test gives its own.
    OutboundConnections(Poller& poller, ConnectionTable& table, PairRelay& relay, DescriptorPolicy& policy,
                        FailureReport report, Resolver::Lookup lookup = net::resolve_ipv6);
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

    // A new connection for `accepted`, connecting to target; from `source` when given
    // (see net::start_connect), else from the address the system picks.
    void connect(net::Socket accepted, const net::Address& target, const net::Address* source = nullptr,
                 Extras extras = {});
    // Looks host up for IPv6 addresses only, then connects to the first one found.
    void connect_by_name(net::Socket accepted, const std::string& host, int port);

    // Finishes the connects that the last wait found ready (ConnectionTable) and the
    // lookups that were answered, in the order of their answers. A failure that the
    // loop does not survive closes its connection and leaves the answers after it
    // waiting here.
    void serve();

    // Descriptors are no longer short (DescriptorPolicy::resume_due): the connections
    // whose lookup found none ask again.
    void resume();
    // True while a connection waits for a descriptor; the loop then accepts no more.
    bool waiting() const noexcept {
        return !answers_.empty() || table_.count(ConnectionState::waiting_for_descriptor) > 0;
    }
    // Tries the connections that wait for a descriptor again, as serve() does.
    void retry_waiting() { finish_lookups(); }

    // Closes every connection still on its way.
    void close_all() noexcept;

    // The connections on their way out.
    std::size_t size() const noexcept { return table_.on_their_way(); }

   private:
    // Starts the connect to `target`. False when no descriptor was to be had and
    // may_wait: the connection then waits for one.
    bool start(Connection& connection, const net::Address& target, bool may_wait);
    void finish(Connection& connection, const Readiness& readiness);
    void fail(Connection& connection, const SystemError& failure);
    // True while pairs or connects hold descriptors that they give back as they end, or
    // once this serve closed a connection for want of one.
    bool descriptors_may_come_back() const noexcept;
    // Closes it with no report: its failure is not one of the connection's own.
    void fail_quietly(Connection& connection) noexcept;
    // Hands the connection to the relay, its preface sent first; one it cannot take
    // fails like a connect.
    void join_relay(Connection& connection);
    void send_preface(Connection& connection);
    // Takes the resolver's answers, then acts on them in their order.
    void finish_lookups();
    void take_answers();
    void act_on_answers();
    void request_lookup(Connection& connection);
    // False when the connection waits on, at the front of answers_.
    bool act_on(Connection& connection);
    void ask_again();

    Poller& poller_;
    ConnectionTable& table_;
    PairRelay& relay_;
    FailureReport report_;
    std::unique_ptr<Resolver> resolver_;  // made at the first lookup
    std::deque<std::uint64_t> answers_;   // connections whose answer came, not yet acted on, in order
    Resolver::Lookup lookup_;
    DescriptorPolicy& policy_;
    bool ask_again_now_ = false;
    bool closed_for_descriptor_ = false;  // in this serve
};

}  // namespace tarvex
