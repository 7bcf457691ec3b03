// The decision the bridge loop and --plan share, on scripted listings.

#include "server/bridge_plan.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// The plan covers the union of both listings in ascending order: 53 appears though it has no IPv4
// listener, and a port with no entry in ipv4_reach, like 5000, is planned as no_listener.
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
    // 443 is in both listings and reaches a wildcard listener, yet it is served_by_ipv6: a port in
    // ipv6 gets that action whatever its IPv4 reach, and its row still keeps that reach.
    EXPECT_EQ(plan_bridges(ports), expected);

    // A port this process may not bind opens no bridge; one served by IPv6 keeps its reason.
    auto from_1024 = [](int port) { return port >= 1024; };
    // Of the four ports below 1024, only 22 and 80 change; 53 and 443 keep served_by_ipv6, so the
    // IPv6 check is decided before the permission check.
    expected[0].action = PortAction::not_permitted;
    expected[2].action = PortAction::not_permitted;
    EXPECT_EQ(plan_bridges(ports, from_1024), expected);
    // The IPv4 listing less the IPv6 one: 443 drops out, being in both.
    EXPECT_EQ(ipv4_only_ports(ports), (std::set<int>{22, 80, 5000, 8080}));
    // The IPv6 listing less the IPv4 one leaves 53 alone.
    EXPECT_EQ(ipv6_only_ports(ports), (std::set<int>{53}));
}

// Beside a running server, its bridges' IPv6 listeners are left out and each port is
// planned as that server planned it; an IPv6 listener of anyone else still serves its port.
TEST(BridgePlan, BridgesOfARunningServerArePlannedAsTheBridgesTheyAre) {
    ListeningPorts ports;
    ports.ipv4 = {22, 80, 5000, 8080};
    ports.ipv6 = {22, 80, 5000, 8080, 9000};
    ports.ipv4_reach = {{22, LocalReach::wildcard_listener},
                        {80, LocalReach::loopback_listener},
                        {8080, LocalReach::wildcard_listener}};
    // 22 is a service's own IPv6 listener (sshd's, say); 9000 has no IPv4 listener left.
    ListeningPorts seen = without_running_bridges(ports, {80, 5000, 8080, 9000});
    // 80, 5000 and 8080 leave ipv6 because each is a running bridge that still has an IPv4
    // listener; 9000 is named a running bridge too but stays, having none; 22 stays because it is
    // no bridge of the server.
    EXPECT_EQ(seen.ipv6, (std::vector<int>{22, 9000}));
    // With the bridges' own IPv6 entries gone, 80, 5000 and 8080 come out as bridges again rather
    // than served_by_ipv6.
    EXPECT_EQ(plan_bridges(seen), (std::vector<PortPlan>{
                                      {22, PortAction::served_by_ipv6, LocalReach::wildcard_listener},
                                      {80, PortAction::bridge_on_loopback, LocalReach::loopback_listener},
                                      {5000, PortAction::bridge_on_loopback, LocalReach::no_listener},
                                      {8080, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener},
                                      {9000, PortAction::served_by_ipv6, LocalReach::no_listener},
                                  }));
    // An empty set of running bridges returns the listing unchanged.
    EXPECT_EQ(without_running_bridges(ports, {}), ports);
    // UDP's bridges likewise, and TCP's and UDP's apart: a UDP bridge leaves TCP's
    // listing alone, a TCP one UDP's.
    ListeningPorts udp;
    udp.udp_ipv4 = {53, 7777};
    udp.udp_ipv6 = {53, 7777, 9000};
    udp.ipv4 = {53};
    udp.ipv6 = {53};
    // The second argument names the TCP bridges and the third the UDP ones: 53 leaves udp_ipv6 as
    // a UDP bridge with a UDP IPv4 socket, 9000 stays without one, and 7777 stays because only TCP
    // bridges it.
    ListeningPorts udp_seen = without_running_bridges(udp, {7777}, {53, 9000});
    EXPECT_EQ(udp_seen.udp_ipv6, (std::vector<int>{7777, 9000}));
    // The UDP bridge on 53 leaves TCP's ipv6 entry on 53 in place.
    EXPECT_EQ(udp_seen.ipv6, std::vector<int>{53});
}

TEST(BridgePlan, TableHasFixedColumnsAndOneWordReasons) {
    std::vector<PortPlan> plan{
        {22, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener},
        {80, PortAction::not_permitted, LocalReach::loopback_listener},
        {631, PortAction::bridge_on_loopback, LocalReach::loopback_listener},
        {5000, PortAction::bridge_on_loopback, LocalReach::no_listener},
        {65535, PortAction::served_by_ipv6, LocalReach::no_listener},
    };
    // Columns pad to fixed widths of 7, 7, 13 and 6 characters before WHY, so even 65535 and
    // unreachable keep two spaces. A row built without a protocol prints tcp. The bridge column
    // shows [::] for all addresses, [::1] for loopback and - otherwise. 80's reason word follows
    // its not_permitted action, not its loopback reach.
    EXPECT_EQ(plan_table(plan),
              "PORT   BRIDGE REASON       PROTO WHY\n"
              "22     [::]   wildcard     tcp   127.0.0.1:22 reaches a listener on 0.0.0.0\n"
              "80     -      privileged   tcp   this process may not bind a port this low\n"
              "631    [::1]  loopback     tcp   127.0.0.1:631 reaches a loopback-only listener\n"
              "5000   [::1]  unreachable  tcp   no IPv4 listener that 127.0.0.1:5000 reaches\n"
              "65535  -      ipv6         tcp   an IPv6 listener already serves the port\n");
}

// --exclude and --only leave IPv4-only ports without a bridge, before the privilege is
// asked about; a port an IPv6 listener serves keeps that reason.
TEST(BridgePlan, PortsLeftOutByTheOperatorAreExcluded) {
    ListeningPorts ports;
    ports.ipv4 = {22, 25, 80, 8000, 8080, 8099, 8100};
    ports.ipv6 = {25, 8050};
    // Every IPv4 port reaches a wildcard listener, so the actions below differ only by selection,
    // IPv6 and permission.
    for (int port : ports.ipv4) ports.ipv4_reach[port] = LocalReach::wildcard_listener;
    // The first list is --only (22, 25, and 8000 to 8099 with both ends included), the second
    // --exclude (22, 8080).
    PortSelection selection{{{22, 22}, {25, 25}, {8000, 8099}}, {{22, 22}, {8080, 8080}}};
    auto from_1024 = [](int port) { return port >= 1024; };
    std::vector<PortAction> actions;
    for (const PortPlan& entry : plan_bridges(ports, from_1024, selection)) actions.push_back(entry.action);
    EXPECT_EQ(actions, (std::vector<PortAction>{
                           PortAction::excluded,                 // 22: --exclude wins over --only
                           PortAction::served_by_ipv6,           // 25
                           PortAction::excluded,                 // 80: not in --only
                           PortAction::bridge_on_all_addresses,  // 8000
                           PortAction::served_by_ipv6,           // 8050
                           PortAction::excluded,                 // 8080: --exclude
                           PortAction::bridge_on_all_addresses,  // 8099
                           PortAction::excluded,                 // 8100: not in --only
                       }));
    BridgeSettings settings;
    settings.ports = selection;
    settings.allowed = {{{0xfd}, 8, "fd00::/8"}};
    settings.max_per_network = 50;
    settings.proxy_ports = {{8000, ProxyVersion::v1}};
    // Only bridged rows take the settings, appended after the reason with semicolons. The PROXY
    // note goes to 8000 alone, the one port in proxy_ports, then come the allowed prefixes with
    // ::1, then the per-network limit. Excluded and ipv6 rows get none.
    EXPECT_EQ(plan_table(plan_bridges(ports, from_1024, selection), settings),
              "PORT   BRIDGE REASON       PROTO WHY\n"
              "22     -      excluded     tcp   --exclude names the port\n"
              "25     -      ipv6         tcp   an IPv6 listener already serves the port\n"
              "80     -      excluded     tcp   --only does not name the port\n"
              "8000   [::]   wildcard     tcp   127.0.0.1:8000 reaches a listener on 0.0.0.0; PROXY v1 header to the "
              "service; clients in fd00::/8, ::1 alone; at most 50 connections at once per client network\n"
              "8050   -      ipv6         tcp   an IPv6 listener already serves the port\n"
              "8080   -      excluded     tcp   --exclude names the port\n"
              "8099   [::]   wildcard     tcp   127.0.0.1:8099 reaches a listener on 0.0.0.0; clients in fd00::/8, ::1 "
              "alone; at most 50 connections at once per client network\n"
              "8100   -      excluded     tcp   --only does not name the port\n");
}

// UDP by the TCP rules, and besides: the ephemeral range and the link-local discovery
// protocols are no services to offer, whatever binds them; an IPv6 socket serves its port.
TEST(BridgePlan, UdpPortsFollowTheTcpRulesLessEphemeralAndDiscoveryPorts) {
    ListeningPorts ports;
    ports.udp_ipv4 = {53, 67, 68, 137, 138, 1900, 5353, 5355, 7777, 27015, 40000, 50000, 60999, 61000};
    ports.udp_ipv6 = {27015, 60000};
    for (int port : ports.udp_ipv4) ports.udp_ipv4_reach[port] = LocalReach::wildcard_listener;
    ports.udp_ipv4_reach[7777] = LocalReach::loopback_listener;
    ports.udp_ipv4_reach.erase(50000);  // on another address alone
    // The range counts both ends: 60999 is ephemeral and 61000, one past it, is bridged. 50000 has
    // no reach entry but is ephemeral rather than bridged on loopback.
    ports.ephemeral = {32768, 60999};
    // TCP's lists play no part.
    ports.ipv4 = {53};
    ports.ipv4_reach[53] = LocalReach::wildcard_listener;
    // No --only, so nothing is left out by it; --exclude names 40000, which is inside the
    // ephemeral range.
    PortSelection selection{{}, {{40000, 40000}}};
    std::vector<std::pair<int, PortAction>> actions;
    // With {} as the permission check, 53 is still bridged although it is below 1024.
    for (const PortPlan& entry : plan_udp_bridges(ports, {}, selection)) {
        EXPECT_EQ(entry.protocol, Protocol::udp);
        actions.emplace_back(entry.port, entry.action);
    }
    // 60000 lies in the ephemeral range yet is served_by_ipv6, so the IPv6 check is decided before
    // the range.
    EXPECT_EQ(actions, (std::vector<std::pair<int, PortAction>>{
                           {53, PortAction::bridge_on_all_addresses},
                           {67, PortAction::discovery},
                           {68, PortAction::discovery},
                           {137, PortAction::discovery},
                           {138, PortAction::discovery},
                           {1900, PortAction::discovery},
                           {5353, PortAction::discovery},
                           {5355, PortAction::discovery},
                           {7777, PortAction::bridge_on_loopback},
                           {27015, PortAction::served_by_ipv6},
                           {40000, PortAction::ephemeral},  // the range wins over --exclude
                           {50000, PortAction::ephemeral},
                           {60000, PortAction::served_by_ipv6},
                           {60999, PortAction::ephemeral},
                           {61000, PortAction::bridge_on_all_addresses},
                       }));
    // 27015 is in both UDP listings, so neither only-list holds it.
    EXPECT_EQ(udp_ipv4_only_ports(ports).count(27015), 0u);
    EXPECT_EQ(udp_ipv6_only_ports(ports), (std::set<int>{60000}));
    ports.ephemeral = {};
    // With the range emptied, 40000 falls to --exclude; index 10 is its place in the sorted plan
    // above.
    EXPECT_EQ(plan_udp_bridges(ports, {}, selection)[10].action, PortAction::excluded);  // 40000
    // This call passes a permission check and no selection; 53 comes first and is refused, the one
    // port the check denies.
    EXPECT_EQ(plan_udp_bridges(ports, [](int port) { return port != 53; })[0].action, PortAction::not_permitted);
}

TEST(BridgePlan, UdpRowsSayUdpAndLeaveOutWhatIsTcpAlone) {
    std::vector<PortPlan> plan{
        {53, PortAction::bridge_on_all_addresses, LocalReach::wildcard_listener, Protocol::udp},
        {5353, PortAction::discovery, LocalReach::wildcard_listener, Protocol::udp},
        {7777, PortAction::bridge_on_loopback, LocalReach::loopback_listener, Protocol::udp},
        {9000, PortAction::bridge_on_loopback, LocalReach::no_listener, Protocol::udp},
        {27015, PortAction::served_by_ipv6, LocalReach::no_listener, Protocol::udp},
        {40000, PortAction::ephemeral, LocalReach::wildcard_listener, Protocol::udp},
    };
    BridgeSettings settings;
    settings.allowed = {{{0xfd}, 8, "fd00::/8"}};
    settings.max_per_network = 50;
    settings.proxy_ports = {{53, ProxyVersion::v1}};
    // UDP rows say socket where TCP says listener, and they drop the PROXY note and the
    // per-network limit: 53 is in proxy_ports and the limit is 50, yet its row carries only the
    // allowed clients. Discovery, ipv6 and ephemeral rows carry none.
    EXPECT_EQ(plan_table(plan, settings),
              "PORT   BRIDGE REASON       PROTO WHY\n"
              "53     [::]   wildcard     udp   127.0.0.1:53 reaches a socket on 0.0.0.0; clients in fd00::/8, ::1 "
              "alone\n"
              "5353   -      discovery    udp   a link-local discovery protocol, never offered beyond its link\n"
              "7777   [::1]  loopback     udp   127.0.0.1:7777 reaches a loopback-only socket; clients in fd00::/8, "
              "::1 alone\n"
              "9000   [::1]  unreachable  udp   no IPv4 socket that 127.0.0.1:9000 reaches; clients in fd00::/8, ::1 "
              "alone\n"
              "27015  -      ipv6         udp   an IPv6 socket already serves the port\n"
              "40000  -      ephemeral    udp   in this host's ephemeral range: a client's port, not a service\n");
}

}  // namespace
}  // namespace tarvex
