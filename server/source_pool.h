#pragma once

// The start-up check of the source pool: whether this host lets bridged clients come
// from the pool, and what they come from where it does not. Asks the host through
// SourceProbes (the platform layer's routes and binds; tests pass scripted ones).

#include <memory>
#include <string>
#include <vector>

#include "common/os/routes.h"
#include "server/source_address.h"

namespace tarvex {

// What the check asks of the host.
class SourceProbes {
   public:
    virtual ~SourceProbes() = default;
    virtual bool has_source_pools() = 0;
    virtual std::vector<net::Ipv4Route> routes() = 0;  // throws SystemError
    virtual bool may_change_routes() = 0;
    virtual int add_loopback_local_route(const Ipv4Prefix& prefix) = 0;  // 0 or the error number
    virtual int try_bind(const Ipv4Octets& address) = 0;                 // 0 or the error number
};
// The host's own (common/os/routes.h).
std::unique_ptr<SourceProbes> host_source_probes();

struct SourceChoice {
    SourceMapping mapping = SourceMapping::loopback_range();
    // The one INFO record of a start whose clients do not come from the pool: what is
    // missing and what enables the pool. Empty when they do, and on a system without
    // pools where none was named.
    std::string record;
    // The ERROR record of a start whose pool route, found on the host, sends without
    // src 127.0.0.1 (replies of UDP services on 0.0.0.0 to pooled clients are lost): the
    // route and the command that mends it. Empty otherwise. The check never changes a
    // route it did not add: it cannot tell one left by an older start (added without src)
    // from an operator's, which both carry protocol "boot".
    std::string route_warning;
    // For --plan: "source RANGE KIND WHY".
    std::string plan_line;
    // The check added the pool's route (run with CAP_NET_ADMIN): it is the server's to
    // delete at exit.
    bool added_route = false;
};

// Checks `pool` on this host: a local route on lo that covers it (added here when the
// process may and nothing overlaps), no other route or address of the host inside it,
// and a bind to its first address that works. Without it, bridged clients come from
// 127.1.0.0-127.255.255.254 where loopback has the routes and binds for that, else from
// 127.0.0.1. `planning` (--plan): nothing is added or bound, and a route that a
// privileged server would add counts as there.
SourceChoice choose_sources(const Ipv4Prefix& pool, bool named, SourceProbes& probes, bool planning);

// The route of a pool that this process added, deleted when it goes (at the server's
// exit; a crash leaves it, and the next start finds and uses it).
class AddedPoolRoute {
   public:
    explicit AddedPoolRoute(const SourceChoice& choice) noexcept
        : added_(choice.added_route), pool_(choice.mapping.pool()) {}
    ~AddedPoolRoute();
    AddedPoolRoute(const AddedPoolRoute&) = delete;
    AddedPoolRoute& operator=(const AddedPoolRoute&) = delete;

   private:
    bool added_;
    Ipv4Prefix pool_;
};

}  // namespace tarvex
