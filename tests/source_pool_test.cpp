// The start-up check of the source pool, on scripted hosts: which source bridged clients
// get, the one record that says why not the pool, and what the check adds or binds.

#include "server/source_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvex {
namespace {

// Builds a route as the host's listing would give it; every route made here gets table 255, and
// its text is what a record or warning quotes word for word when it names that route.
net::Ipv4Route route(Ipv4Octets destination, int length, bool local, bool on_loopback, std::string text) {
    net::Ipv4Route made;
    made.destination = destination;
    made.length = length;
    made.local = local;
    made.on_loopback = on_loopback;
    made.table = 255;
    made.text = std::move(text);
    return made;
}

// A fresh namespace's loopback routes, and a host's usual ones.
const net::Ipv4Route loopback_range = route({127, 0, 0, 0}, 8, true, true, "local 127.0.0.0/8 dev lo table local");
const net::Ipv4Route loopback_host = route({127, 0, 0, 1}, 32, true, true, "local 127.0.0.1/32 dev lo table local");
const net::Ipv4Route default_route = route({0, 0, 0, 0}, 0, false, false, "0.0.0.0/0 dev eth0 table main");
const net::Ipv4Route vpn_half = route({128, 0, 0, 0}, 1, false, false, "128.0.0.0/1 dev tun0 table main");
// A local lo route of the whole pool with no preferred source: enough for the pool, but the second
// test expects a warning about its missing src.
const net::Ipv4Route pool_route = route({240, 0, 0, 0}, 4, true, true, "local 240.0.0.0/4 dev lo table local");

// Takes the route by value and returns it with preferred_source set, so the shared constants are
// never changed.
net::Ipv4Route with_source(net::Ipv4Route made, Ipv4Octets source) {
    made.preferred_source = source;
    return made;
}
// The route the server adds itself: it sends from 127.0.0.1.
const net::Ipv4Route added_pool_route = with_source(pool_route, {127, 0, 0, 1});

// Scripts every probe the check makes: fields set before the call pick each answer, and added and
// bound keep, in order, what the check asked to add or bind.
class ScriptedHost final : public SourceProbes {
   public:
    // Set false on the hosts named windows, where the check never reads routes or binds.
    bool pools = true;
    std::vector<net::Ipv4Route> listed;
    // Makes routes() throw; the record then quotes only the message, as "(socket NETLINK_ROUTE)",
    // with no errno text.
    bool unreadable = false;
    bool privileged = false;
    // Zero means the add succeeded; any other value is returned as the error number, which the
    // record renders through error_text.
    int add_answer = 0;
    int pool_bind_answer = 0;      // for binds inside 240.0.0.0/4
    int loopback_bind_answer = 0;  // for binds of 127.0.0.0/8
    std::vector<std::string> added, bound;

    bool has_source_pools() override { return pools; }
    std::vector<net::Ipv4Route> routes() override {
        if (unreadable) throw SystemError("socket NETLINK_ROUTE", EAFNOSUPPORT);
        return listed;
    }
    bool may_change_routes() override { return privileged; }
    int add_loopback_local_route(const Ipv4Prefix& prefix) override {
        added.push_back(prefix_text(prefix));
        if (add_answer == 0) listed.push_back(added_pool_route);
        return add_answer;
    }
    // Binds split on the first octet: any 127.x address gets loopback_bind_answer, every other
    // address gets pool_bind_answer.
    int try_bind(const Ipv4Octets& address) override {
        bound.push_back(ipv4_text(address));
        return address[0] == 127 ? loopback_bind_answer : pool_bind_answer;
    }
};

// As the record writes a system error number.
std::string error_text(int error_number) {
    // On Linux, EPERM renders as "errno 1, Operation not permitted".
    return "errno " + std::to_string(error_number) + ", " + std::strerror(error_number);
}

// Advice when the pool only lacks its route; the named-pool test shows the prefix in it follows
// the pool checked.
const std::string enable = "enable the pool with: ip route add local 240.0.0.0/4 dev lo src 127.0.0.1";
// Advice when something else holds the pool: a route inside it, a failed bind or unreadable
// routes.
const std::string another = "free the pool or name another with: tarvexserver --source-pool PREFIX";
// Ends in "; " so the advice string follows directly.
const std::string from_range = " - bridged clients come from 127.1.0.0-127.255.255.254; ";

TEST(SourcePoolCheck, WhatEachHostGivesItsClients) {
    struct Case {
        const char* name;
        ScriptedHost host;
        SourceMapping::Kind kind;
        std::string record;
        std::vector<std::string> added;  // routes the check added
        bool added_route;
    };
    // privileged defaults to false, so only cases that pass true may have the check add a route.
    auto host = [](std::vector<net::Ipv4Route> routes, bool privileged = false) {
        ScriptedHost made;
        made.listed = std::move(routes);
        made.privileged = privileged;
        return made;
    };
    // Without pools the default pool is not worth a record: kind loopback_range, empty record.
    ScriptedHost windows;
    windows.pools = false;
    ScriptedHost unreadable = host({});
    unreadable.unreadable = true;
    // Privileged but refused with EPERM: the add is attempted and recorded, yet added_route stays
    // false.
    ScriptedHost refused_add = host({loopback_range}, true);
    refused_add.add_answer = EPERM;
    ScriptedHost bind_fails = host({loopback_range, pool_route});
    bind_fails.pool_bind_answer = EADDRNOTAVAIL;
    ScriptedHost lone_loopback = host({loopback_host});
    lone_loopback.loopback_bind_answer = EADDRNOTAVAIL;
    const Case cases[] = {
        {"the route is there",
         host({loopback_range, default_route, vpn_half, pool_route}),
         SourceMapping::Kind::pool,
         "",
         {},
         false},
        {"root adds it",
         host({loopback_range, default_route}, true),
         SourceMapping::Kind::pool,
         "",
         {"240.0.0.0/4"},
         true},
        {"no route, unprivileged",
         host({loopback_range}),
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: no route local 240.0.0.0/4 dev lo" + from_range + enable,
         {},
         false},
        {"the add refused",
         refused_add,
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: its route cannot be added (" + error_text(EPERM) + ")" + from_range + enable,
         {"240.0.0.0/4"},
         false},
        {"a host address inside the pool",
         host({loopback_range, route({240, 1, 2, 3}, 32, true, false, "local 240.1.2.3/32 dev eth0 table local")},
              true),
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: the route local 240.1.2.3/32 dev eth0 table local lies inside it" + from_range +
             another,
         {},
         false},
        {"a network inside the pool beside its route",
         host(
             {loopback_range, pool_route, route({240, 9, 0, 0}, 16, false, false, "240.9.0.0/16 dev tun0 table main")}),
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: the route 240.9.0.0/16 dev tun0 table main lies inside it" + from_range + another,
         {},
         false},
        {"a bind to the pool fails",
         bind_fails,
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: a bind to 240.0.0.0 fails (" + error_text(EADDRNOTAVAIL) + ")" + from_range +
             another,
         {},
         false},
        {"routes unreadable, loopback binds",
         unreadable,
         SourceMapping::Kind::loopback_range,
         "no source pool 240.0.0.0/4: the routes cannot be read (socket NETLINK_ROUTE)" + from_range + another,
         {},
         false},
        {"lo with 127.0.0.1/32 alone",
         lone_loopback,
         SourceMapping::Kind::this_host,
         "no source pool 240.0.0.0/4 (no route local 240.0.0.0/4 dev lo) and loopback has no address but 127.0.0.1 "
         "(no route local 127.0.0.0/8 dev lo) - every bridged client comes from 127.0.0.1, as this host does; " +
             enable,
         {},
         false},
        {"a system without pools", windows, SourceMapping::Kind::loopback_range, "", {}, false},
    };
    for (const Case& c : cases) {
        // Copies the scripted host so its added and bound lists start empty for each case.
        ScriptedHost probes = c.host;
        // The default pool, not named by the user, on a real start rather than a plan.
        SourceChoice choice = choose_sources(default_source_pool, false, probes, false);
        EXPECT_EQ(choice.mapping.kind(), c.kind) << c.name;
        EXPECT_EQ(choice.record, c.record) << c.name;
        EXPECT_EQ(probes.added, c.added) << c.name;
        EXPECT_EQ(choice.added_route, c.added_route) << c.name;
        if (c.kind == SourceMapping::Kind::pool) {
            EXPECT_EQ(probes.bound, std::vector<std::string>{"240.0.0.0"}) << c.name;
            EXPECT_EQ(choice.mapping.pool(), default_source_pool) << c.name;
        }
    }
}

// A pool route that sends without src 127.0.0.1 loses the replies of UDP services on
// 0.0.0.0 to pooled clients: one record names it and the command that mends it, and the
// check leaves it as it is, root or not.
TEST(SourcePoolCheck, APoolRouteWithoutLoopbackSourceIsNamedAndLeftAlone) {
    const std::string mend =
        ", so UDP services on 0.0.0.0 answer bridged clients from the pool and their replies "
        "are lost; mend it with: ip route replace local 240.0.0.0/4 dev lo src 127.0.0.1";
    const net::Ipv4Route wider = route({224, 0, 0, 0}, 3, true, true, "local 224.0.0.0/3 dev lo table local");
    struct Case {
        const char* name;
        std::vector<net::Ipv4Route> routes;
        bool privileged;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"src 127.0.0.1", {loopback_range, added_pool_route}, false, ""},
        {"src 127.0.0.1, root", {loopback_range, added_pool_route}, true, ""},
        {"no route, root adds one with src", {loopback_range}, true, ""},
        {"no src",
         {loopback_range, pool_route},
         false,
         "source pool 240.0.0.0/4: the route local 240.0.0.0/4 dev lo table local has no src" + mend},
        {"no src, root",
         {loopback_range, pool_route},
         true,
         "source pool 240.0.0.0/4: the route local 240.0.0.0/4 dev lo table local has no src" + mend},
        {"another src",
         {loopback_range, with_source(pool_route, {240, 0, 0, 1})},
         true,
         "source pool 240.0.0.0/4: the route local 240.0.0.0/4 dev lo table local has src 240.0.0.1" + mend},
        {"a wider route with src, the pool's own without: the pool's is the one taken",
         {loopback_range, with_source(wider, {127, 0, 0, 1}), pool_route},
         false,
         "source pool 240.0.0.0/4: the route local 240.0.0.0/4 dev lo table local has no src" + mend},
        {"a wider route without src alone",
         {loopback_range, wider},
         false,
         "source pool 240.0.0.0/4: the route local 224.0.0.0/3 dev lo table local has no src" + mend},
    };
    // A fresh host per case; the pool kind is expected in every one, so the warning is the only
    // thing that differs.
    for (const Case& c : cases) {
        ScriptedHost probes;
        probes.listed = c.routes;
        probes.privileged = c.privileged;
        SourceChoice choice = choose_sources(default_source_pool, false, probes, false);
        EXPECT_EQ(choice.mapping.kind(), SourceMapping::Kind::pool) << c.name;
        EXPECT_EQ(choice.record, "") << c.name;
        // route_warning is separate from record: the pool is still used while the warning names
        // the route's missing or other src.
        EXPECT_EQ(choice.route_warning, c.warning) << c.name;
        // Only a missing route is ever added; one that is there is never replaced.
        EXPECT_EQ(probes.added,
                  c.routes.size() == 1 ? std::vector<std::string>{"240.0.0.0/4"} : std::vector<std::string>{})
            << c.name;
    }
}

// With the plan flag set, the check neither adds nor binds, yet its plan line states the kind a
// start would reach: a privileged host still plans for the pool, as its start would add the route.
TEST(SourcePoolCheck, PlanAddsAndBindsNothingAndSaysWhatAStartWouldDo) {
    struct Case {
        ScriptedHost host;
        std::string plan_line;
    };
    ScriptedHost root;
    root.listed = {loopback_range};
    root.privileged = true;
    ScriptedHost user;
    user.listed = {loopback_range};
    ScriptedHost lone;
    lone.listed = {loopback_host};
    ScriptedHost windows;
    windows.pools = false;
    // Each plan line reads "source", the sources given, the kind, then the reason, or for a pool
    // what clients come from.
    const Case cases[] = {
        {root,
         "source 240.0.0.0/4 pool bridged clients come from an address of the source pool 240.0.0.0/4 (::1 from "
         "127.0.0.1)"},
        {user,
         "source 127.1.0.0-127.255.255.254 loopback no source pool 240.0.0.0/4: no route local 240.0.0.0/4 dev lo"},
        {lone,
         "source 127.0.0.1 this-host no source pool 240.0.0.0/4 (no route local 240.0.0.0/4 dev lo) and loopback "
         "has no address but 127.0.0.1"},
        {windows, "source 127.1.0.0-127.255.255.254 loopback this system cannot bind a source pool"},
    };
    for (const Case& c : cases) {
        ScriptedHost probes = c.host;
        SourceChoice choice = choose_sources(default_source_pool, false, probes, true);
        EXPECT_EQ(choice.plan_line, c.plan_line);
        EXPECT_TRUE(probes.added.empty());
        EXPECT_TRUE(probes.bound.empty());
        EXPECT_FALSE(choice.added_route);
    }
}

TEST(SourcePoolCheck, ANamedPoolIsCheckedAsTheDefaultIsAndNamedInTheRecord) {
    ScriptedHost host;
    host.listed = {loopback_range, pool_route};
    const Ipv4Prefix benchmark{{198, 18, 0, 0}, 15};
    // The third argument is true: the pool was named, which is what makes the last call below
    // worth a record.
    SourceChoice choice = choose_sources(benchmark, true, host, false);
    EXPECT_EQ(choice.mapping.kind(), SourceMapping::Kind::loopback_range);
    EXPECT_EQ(choice.record, "no source pool 198.18.0.0/15: no route local 198.18.0.0/15 dev lo" + from_range +
                                 "enable the pool with: ip route add local 198.18.0.0/15 dev lo src 127.0.0.1");
    // A pool inside a larger local route of lo is routed by it.
    host.listed.push_back(route({198, 16, 0, 0}, 12, true, true, "local 198.16.0.0/12 dev lo table local"));
    choice = choose_sources(benchmark, true, host, false);
    EXPECT_EQ(choice.mapping.kind(), SourceMapping::Kind::pool);
    EXPECT_EQ(choice.mapping.pool(), benchmark);
    // On a system without pools only a named one is worth a record.
    ScriptedHost windows;
    // Unlike the default pool on such a system, the named one gets a record saying it cannot be
    // bound.
    windows.pools = false;
    EXPECT_EQ(choose_sources(benchmark, true, windows, false).record,
              "no source pool 198.18.0.0/15: this system cannot bind a source pool - bridged clients come from "
              "127.1.0.0-127.255.255.254");
}

}  // namespace
}  // namespace tarvex
