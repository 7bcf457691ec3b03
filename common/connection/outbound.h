#pragma once

// The outbound side of new connections, for both loops. An accepted connection waits
// here, unread, while its outbound connection is looked up and connected; once that
// connect completes the two join the relay as a pair. Nothing here waits: lookups run
// on the resolver's thread and connects complete in the readiness wait, so one slow
// service or name server holds up only its own connections.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/connection/relay.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class Resolver;

class OutboundConnections {
   public:
    // Told of every outbound connection that fails (lookup, socket or connect), before
    // its accepted connection is closed.
    using FailureReport = std::function<void(const SystemError& failure)>;

    OutboundConnections(Poller& poller, PairRelay& relay, FailureReport report);
    ~OutboundConnections();
    OutboundConnections(const OutboundConnections&) = delete;
    OutboundConnections& operator=(const OutboundConnections&) = delete;

    // Connects a new socket to target for `accepted`; from `source` when given (see
    // net::start_connect), else from the address the system picks.
    void connect(net::Socket accepted, const net::Address& target, const net::Address* source = nullptr);
    // Looks host up for IPv6 first, then connects to the first address found.
    void connect_by_name(net::Socket accepted, const std::string& host, int port);

    // Finishes the connects that the wait reported and the lookups that were answered;
    // tokens of others are ignored.
    void serve(const std::vector<Readiness>& ready);

    // True once after an outbound connection failed for lack of descriptors or
    // buffers: the loop then pauses accepting, as after such a failed accept.
    bool take_exhaustion() noexcept;

    // Closes every connection still on its way.
    void close_all() noexcept;

    std::size_t size() const noexcept { return connecting_.size() + looking_up_.size(); }

   private:
    struct Pending {
        net::Socket accepted;
        std::string where;     // how failures name the target: "connect [host]:80"
        net::Socket outbound;  // open once the connect has started
    };
    struct Lookup {
        net::Socket accepted;
        std::string where;
    };

    void start(std::uint64_t id, Pending pending, const net::Address& target, const net::Address* source);
    void finish(std::uint64_t id, const Readiness& readiness);
    void fail(Pending& pending, const SystemError& failure);
    void finish_lookups();

    Poller& poller_;
    PairRelay& relay_;
    FailureReport report_;
    std::unique_ptr<Resolver> resolver_;  // made at the first lookup
    std::map<std::uint64_t, Pending> connecting_;
    std::map<std::uint64_t, Lookup> looking_up_;  // by lookup id
    std::uint64_t next_id_ = 1;
    bool exhausted_ = false;
};

}  // namespace tarvex
