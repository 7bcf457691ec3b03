#include "server/source_pool.h"

#include <cstring>
#include <optional>

#include "common/error.h"
#include "common/log.h"

namespace tarvex {

namespace {

constexpr Ipv4Prefix loopback_network{{127, 0, 0, 0}, 8};
// An address of the range that loopback_source_for uses, for the probe.
constexpr Ipv4Octets loopback_probe{127, 1, 0, 1};

class HostSourceProbes final : public SourceProbes {
   public:
    bool has_source_pools() override { return net::has_source_pools(); }
    std::vector<net::Ipv4Route> routes() override { return net::ipv4_routes(); }
    bool may_change_routes() override { return net::may_change_routes(); }
    int add_loopback_local_route(const Ipv4Prefix& prefix) override {
        return net::add_loopback_local_route(prefix.address, prefix.length);
    }
    int try_bind(const Ipv4Octets& address) override { return net::try_bind_ipv4(address); }
};

Ipv4Prefix prefix_of(const net::Ipv4Route& route) {
    return {route.destination, route.length};
}

bool covers(const net::Ipv4Route& route, const Ipv4Prefix& prefix) {
    return route.local && route.on_loopback && route.length <= prefix.length &&
           prefix_contains(prefix_of(route), prefix.address);
}

std::string error_text(int error_number) {
    return "errno " + std::to_string(error_number) + ", " + std::strerror(error_number);
}

// What of the host stands in the way of the pool, or what it lacks; empty when nothing.
struct PoolState {
    std::string conflict;  // another route or address of the host inside the pool
    bool routed = false;   // a local route on lo covers it
    // The most specific of those routes: the one the host sends to the pool by.
    std::optional<net::Ipv4Route> covering;
};

PoolState examine(const Ipv4Prefix& pool, const std::vector<net::Ipv4Route>& routes) {
    PoolState state;
    for (const net::Ipv4Route& route : routes) {
        if (covers(route, pool)) {
            state.routed = true;
            if (!state.covering || route.length > state.covering->length) state.covering = route;
            continue;
        }
        // A route that holds the whole pool and more (a default route, a VPN's
        // 128.0.0.0/1) gives way to the pool's local route, as the local table comes
        // first; one inside it is a network or an address of this host there.
        bool inside = route.length >= pool.length && prefix_contains(pool, route.destination);
        bool limited_broadcast = route.length == 32 && route.destination == Ipv4Octets{255, 255, 255, 255};
        if (inside && !limited_broadcast && state.conflict.empty()) state.conflict = route.text;
    }
    return state;
}

bool loopback_range_routed(const std::vector<net::Ipv4Route>& routes) {
    for (const net::Ipv4Route& route : routes) {
        if (covers(route, loopback_network)) return true;
    }
    return false;
}

std::string enable_command(const Ipv4Prefix& pool) {
    return "ip route add local " + prefix_text(pool) + " dev lo src 127.0.0.1";
}

constexpr Ipv4Octets loopback_host{127, 0, 0, 1};

// A pool route found on the host that sends without src 127.0.0.1: a UDP service bound
// to 0.0.0.0 then answers a pooled client from the pool address itself (the host's
// choice of source for a local destination), not from the 127.0.0.1 its flow socket is
// connected to, and the flow never sees the reply. TCP does not mind (its replies go on
// the accepted connection). The route is the operator's (or an older unit's): it is
// named, with the command that mends it, and left as it is.
std::string route_source_warning(const Ipv4Prefix& pool, const net::Ipv4Route& route) {
    std::string source = route.preferred_source ? "src " + ipv4_text(*route.preferred_source) : "no src";
    return "source pool " + prefix_text(pool) + ": the route " + route.text + " has " + source +
           ", so UDP services on 0.0.0.0 answer bridged clients from the pool and their replies are lost; mend it "
           "with: ip route replace local " +
           prefix_text(pool) + " dev lo src 127.0.0.1";
}

}  // namespace

std::unique_ptr<SourceProbes> host_source_probes() {
    return std::make_unique<HostSourceProbes>();
}

SourceChoice choose_sources(const Ipv4Prefix& pool, bool named, SourceProbes& probes, bool planning) {
    SourceChoice choice;
    std::string pool_name = "source pool " + prefix_text(pool);
    if (!probes.has_source_pools()) {
        // Windows: nothing but an interface's addresses can be bound, and loopback has
        // all of 127.0.0.0/8.
        std::string why = "this system cannot bind a source pool";
        if (named)
            choice.record =
                "no " + pool_name + ": " + why + " - bridged clients come from " + choice.mapping.range_text();
        choice.plan_line = "source " + choice.mapping.range_text() + " loopback " + why;
        return choice;
    }
    std::vector<net::Ipv4Route> routes;
    std::string missing;  // what the pool lacks, for the record
    bool may_enable = true;
    std::optional<net::Ipv4Route> covering;  // the host's route of the pool, found before any was added
    try {
        routes = probes.routes();
    } catch (const SystemError& failure) {
        missing = std::string("the routes cannot be read (") + failure.what() + ")";
        may_enable = false;
    }
    if (missing.empty()) {
        PoolState state = examine(pool, routes);
        covering = state.covering;
        if (!state.conflict.empty()) {
            missing = "the route " + state.conflict + " lies inside it";
            may_enable = false;
        } else if (!state.routed && probes.may_change_routes()) {
            if (planning) {
                state.routed = true;  // the server adds it at start
            } else if (int error = probes.add_loopback_local_route(pool); error == 0) {
                state.routed = true;
                choice.added_route = true;
                log::debug("added the route local " + prefix_text(pool) + " dev lo for the " + pool_name);
            } else {
                missing = "its route cannot be added (" + error_text(error) + ")";
            }
        }
        if (missing.empty() && !state.routed) missing = "no route local " + prefix_text(pool) + " dev lo";
        if (missing.empty() && !planning) {
            if (int error = probes.try_bind(pool.address); error != 0) {
                missing = "a bind to " + ipv4_text(pool.address) + " fails (" + error_text(error) + ")";
                may_enable = false;  // the route is there: something else refuses it
            }
        }
    }
    if (missing.empty()) {
        if (covering && covering->preferred_source != loopback_host)
            choice.route_warning = route_source_warning(pool, *covering);
        choice.mapping = SourceMapping::from_pool(pool);
        choice.plan_line = "source " + prefix_text(pool) + " pool bridged clients come from an address of the " +
                           pool_name + " (::1 from 127.0.0.1)";
        return choice;
    }
    // Without the pool, the loopback range needs 127.0.0.0/8 on lo (not just 127.0.0.1).
    bool range_usable = routes.empty() || loopback_range_routed(routes);
    if (range_usable && !planning) range_usable = probes.try_bind(loopback_probe) == 0;
    std::string enable = may_enable ? "enable the pool with: " + enable_command(pool)
                                    : "free the pool or name another with: tarvexserver --source-pool PREFIX";
    if (range_usable) {
        choice.mapping = SourceMapping::loopback_range();
        choice.record = "no " + pool_name + ": " + missing + " - bridged clients come from " +
                        choice.mapping.range_text() + "; " + enable;
        choice.plan_line = "source " + choice.mapping.range_text() + " loopback no " + pool_name + ": " + missing;
    } else {
        choice.mapping = SourceMapping::this_host();
        choice.record = "no " + pool_name + " (" + missing +
                        ") and loopback has no address but 127.0.0.1 (no route local 127.0.0.0/8 dev lo)" +
                        " - every bridged client comes from 127.0.0.1, as this host does; " + enable;
        choice.plan_line = "source 127.0.0.1 this-host no " + pool_name + " (" + missing +
                           ") and loopback has no address but 127.0.0.1";
    }
    return choice;
}

AddedPoolRoute::~AddedPoolRoute() {
    if (added_) net::delete_loopback_local_route(pool_.address, pool_.length);
}

}  // namespace tarvex
