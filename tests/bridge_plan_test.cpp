// The decision the bridge loop and --plan share, on scripted listings.

#include "server/bridge_plan.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(BridgePlan, EveryPortOfEitherListingInOrderWithItsAction) {
    ListeningPorts ports;
    ports.ipv4 = {22, 80, 443, 5000, 8080};
    ports.ipv6 = {53, 443};
    ports.ipv4_reach = {{22, LocalReach::wildcard_listener},
                        {80, LocalReach::loopback_listener},
                        {443, LocalReach::wildcard_listener},
                        {8080, LocalReach::wildcard_listener}};
    // 5000 has IPv4 listeners that 127.0.0.1 does not reach.
    std::vector<PortPlan> expected{
        {22, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener},
        {53, PortAction::served_by_ipv6, LocalReach::no_listener},
        {80, PortAction::bridge_on_loopback, LocalReach::loopback_listener},
        {443, PortAction::served_by_ipv6, LocalReach::wildcard_listener},
        {5000, PortAction::bridge_on_loopback, LocalReach::no_listener},
        {8080, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener},
    };
    EXPECT_EQ(plan_bridges(ports), expected);

    // A port this process may not bind opens no bridge; one served by IPv6 keeps its reason.
    auto from_1024 = [](int port) { return port >= 1024; };
    expected[0].action = PortAction::not_permitted;
    expected[2].action = PortAction::not_permitted;
    EXPECT_EQ(plan_bridges(ports, from_1024), expected);
    EXPECT_EQ(ipv4_only_ports(ports), (std::set<int>{22, 80, 5000, 8080}));
    EXPECT_EQ(ipv6_only_ports(ports), (std::set<int>{53}));
}

TEST(BridgePlan, TableHasFixedColumnsAndOneWordReasons) {
    std::vector<PortPlan> plan{
        {22, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener},
        {80, PortAction::not_permitted, LocalReach::loopback_listener},
        {631, PortAction::bridge_on_loopback, LocalReach::loopback_listener},
        {5000, PortAction::bridge_on_loopback, LocalReach::no_listener},
        {65535, PortAction::served_by_ipv6, LocalReach::no_listener},
    };
    EXPECT_EQ(plan_table(plan),
              "PORT   BRIDGE REASON       WHY\n"
              "22     [::]   wildcard     127.0.0.1:22 reaches a listener on 0.0.0.0\n"
              "80     -      privileged   this process may not bind a port this low\n"
              "631    [::1]  loopback     127.0.0.1:631 reaches a loopback-only listener\n"
              "5000   [::1]  unreachable  no IPv4 listener that 127.0.0.1:5000 reaches\n"
              "65535  -      ipv6         an IPv6 listener already serves the port\n");
}

}  // namespace
}  // namespace tarvex
