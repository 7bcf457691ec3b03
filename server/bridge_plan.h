#pragma once

// What the bridge loop does with each port of a listing, and why: the one decision that
// both the loop and `tarvexserver --plan` make, so that the plan shows what the loop does.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/port_scan.h"
#include "server/server_options.h"

namespace tarvex {

enum class PortAction {
    bridge_on_all_addresses,  // 127.0.0.1 reaches a listener on 0.0.0.0: the bridge is on [::]
    bridge_on_loopback,       // a loopback-only listener, or none that 127.0.0.1 reaches: on [::1]
    served_by_ipv6,           // an IPv6 listener already has the port: no bridge
    not_permitted,            // this process may not bind the port: no bridge
    excluded,                 // --exclude names the port, or --only does not: no bridge
    ephemeral,                // UDP: in the host's ephemeral range, a client's port: no bridge
    discovery,                // UDP: a link-local discovery protocol's port: no bridge
};

enum class Protocol { tcp, udp };

// The UDP ports of the link-local discovery protocols (DHCP 67/68, NetBIOS 137/138,
// SSDP 1900, mDNS 5353, LLMNR 5355): their services answer the hosts of their own link
// and trust that nothing else reaches them; bridged, any IPv6 host could ask them.
bool is_discovery_port(int port) noexcept;

// True for the actions that open a bridge.
bool opens_bridge(PortAction action) noexcept;

struct PortPlan {
    int port = 0;
    PortAction action = PortAction::served_by_ipv6;
    LocalReach reach = LocalReach::no_listener;  // what 127.0.0.1 reaches on the port
    Protocol protocol = Protocol::tcp;

    bool operator==(const PortPlan&) const = default;
};

// The ports with IPv4 listeners and no IPv6 one.
std::set<int> ipv4_only_ports(const ListeningPorts& ports);
// The ports with IPv6 listeners and no IPv4 one.
std::set<int> ipv6_only_ports(const ListeningPorts& ports);

// A bridge may take connections from other hosts only when 127.0.0.1 reaches a service
// that itself listens on all addresses: true when the bridge of `port` belongs on [::1].
bool bridge_on_loopback(const ListeningPorts& ports, int port);

// The listing as a server would see it beside a running one whose bridges hold
// `bridge_ports`: their IPv6 listeners left out, as its own are when it lists.
// `udp_bridge_ports` likewise for UDP.
ListeningPorts without_running_bridges(ListeningPorts ports, const std::set<int>& bridge_ports,
                                       const std::set<int>& udp_bridge_ports = {});

// One entry per port of either listing, ascending. `may_bind` tells whether this process
// may bind a bridge to a port; without it every port may be bound (the loop learns of a
// forbidden port when its bind fails, and puts the port on its ignore list). A port that
// `selection` leaves out is `excluded` unless an IPv6 listener serves it.
std::vector<PortPlan> plan_bridges(const ListeningPorts& ports, const std::function<bool(int)>& may_bind = {},
                                   const PortSelection& selection = {});

// The UDP ports with IPv4 and no IPv6 service socket, and the ports with only IPv6 ones.
std::set<int> udp_ipv4_only_ports(const ListeningPorts& ports);
std::set<int> udp_ipv6_only_ports(const ListeningPorts& ports);
// True when the UDP bridge of `port` belongs on [::1], as for TCP.
bool udp_bridge_on_loopback(const ListeningPorts& ports, int port);

// The same for the UDP ports of either listing, by the same rules, and besides: a port
// of the ephemeral range is `ephemeral` and one of a discovery protocol `discovery`
// (neither is a service to offer), unless an IPv6 socket serves it. Every entry's
// protocol is udp.
std::vector<PortPlan> plan_udp_bridges(const ListeningPorts& ports, const std::function<bool(int)>& may_bind = {},
                                       const PortSelection& selection = {});

// The plan as `tarvexserver --plan` prints it: a header line, then one line per port in
// the order given, each of five blank-separated columns PORT BRIDGE REASON PROTO WHY. PORT
// is decimal; BRIDGE is "[::]", "[::1]" or "-" for none; REASON is one word, "wildcard",
// "loopback", "unreachable", "ipv6", "privileged", "excluded", "ephemeral" or
// "discovery"; PROTO is "tcp" or "udp"; WHY, the rest of the
// line, says the same in words for a person, and for a bridged port what `settings` add
// to it ("; PROXY v2 header to the service", "; clients in fd00::/8 and ::1 alone",
// "; at most 50 connections at once per client network"). The first four columns are
// the form scripts read.
std::string plan_table(const std::vector<PortPlan>& plan, const BridgeSettings& settings = {});

}  // namespace tarvex
