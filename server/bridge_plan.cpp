/*
 * Decides for each TCP and UDP port of a listing whether to bridge it and on which address, and
 * renders that decision as the plan table. The planners walk the union of the IPv4 and IPv6 ports
 * through a std::set, so entries come in ascending port order. Each entry starts as
 * served_by_ipv6, and only a port missing from the IPv6 listing goes through the further checks.
 * plan_table then turns each entry into a row, using explain for the fixed columns and
 * client_rules for a bridged port's settings.
 */
#include "server/bridge_plan.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tarvex {

namespace {

// set_difference needs both vectors sorted ascending; e.g. from {22, 80, 443} without {80} gives
// {22, 443}.
std::set<int> difference(const std::vector<int>& from, const std::vector<int>& without) {
    std::set<int> result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::inserter(result, result.end()));
    return result;
}

// Binary search, so the listing must be sorted ascending here too.
bool listed(const std::vector<int>& ports, int port) {
    return std::binary_search(ports.begin(), ports.end(), port);
}

// One row's BRIDGE, REASON and WHY; bridge and reason point at string literals, while why is built
// per row and may grow.
struct Explained {
    const char* bridge;
    const char* reason;
    std::string why;
};

// What the operator's settings add to a bridged port's WHY.
std::string client_rules(const PortPlan& entry, const BridgeSettings& settings) {
    // Each clause begins with "; ", so the result is appended straight onto WHY, and an empty
    // result leaves WHY unchanged.
    std::string rules;
    // A PROXY header and the connection limit are TCP's; the allowed clients hold for both.
    bool tcp = entry.protocol == Protocol::tcp;
    auto proxy = settings.proxy_ports.find(entry.port);
    if (tcp && proxy != settings.proxy_ports.end()) {
        rules += std::string("; PROXY ") + (proxy->second == ProxyVersion::v1 ? "v1" : "v2") + " header to the service";
    }
    if (!settings.allowed.empty()) {
        rules += "; clients in ";
        // Each prefix is followed by ", ", so allowed {fd00::/8} reads "; clients in fd00::/8, ::1
        // alone".
        for (const Ipv6Prefix& prefix : settings.allowed) rules += prefix.text + ", ";
        rules += "::1 alone";
    }
    if (tcp && settings.max_per_network) {
        rules += "; at most " + std::to_string(*settings.max_per_network) + " connections at once per client network";
    }
    return rules;
}

// Builds the fixed columns from the action alone, except where the reach or the selection splits
// one action into two reasons.
Explained explain(const PortPlan& entry, const PortSelection& selection) {
    std::string local = "127.0.0.1:" + std::to_string(entry.port);
    std::string listener = entry.protocol == Protocol::udp ? "socket" : "listener";
    switch (entry.action) {
        case PortAction::bridge_on_all_addresses:
            return {"[::]", "wildcard", local + " reaches a " + listener + " on 0.0.0.0"};
        case PortAction::bridge_on_loopback:
            if (entry.reach == LocalReach::loopback_listener) {
                return {"[::1]", "loopback", local + " reaches a loopback-only " + listener};
            }
            return {"[::1]", "unreachable", "no IPv4 " + listener + " that " + local + " reaches"};
        case PortAction::served_by_ipv6:
            if (entry.protocol == Protocol::udp) return {"-", "ipv6", "an IPv6 socket already serves the port"};
            return {"-", "ipv6", "an IPv6 listener already serves the port"};
        case PortAction::not_permitted: return {"-", "privileged", "this process may not bind a port this low"};
        case PortAction::excluded:
            // When a port is both named by --exclude and left out by --only, --exclude is the one
            // reported.
            if (selection.is_excluded(entry.port)) return {"-", "excluded", "--exclude names the port"};
            return {"-", "excluded", "--only does not name the port"};
        case PortAction::ephemeral:
            return {"-", "ephemeral", "in this host's ephemeral range: a client's port, not a service"};
        case PortAction::discovery:
            return {"-", "discovery", "a link-local discovery protocol, never offered beyond its link"};
    }
    // Reached only for a value outside the enumerators, which prints reason "?" and an empty WHY.
    return {"-", "?", ""};
}

std::string table_line(const std::string& port, const char* bridge, const char* reason, const char* protocol,
                       const std::string& why) {
    // The four padded columns take 6+1+6+1+12+1+5+1 = 33 characters when each value fits its
    // width; snprintf truncates within the 64-byte buffer, and WHY is appended unpadded.
    char line[64];
    std::snprintf(line, sizeof line, "%-6s %-6s %-12s %-5s ", port.c_str(), bridge, reason, protocol);
    return line + why + "\n";
}

}  // namespace

bool is_discovery_port(int port) noexcept {
    // DHCP server and client, NetBIOS name and datagram services, SSDP, mDNS, LLMNR.
    constexpr int discovery_ports[] = {67, 68, 137, 138, 1900, 5353, 5355};
    return std::find(std::begin(discovery_ports), std::end(discovery_ports), port) != std::end(discovery_ports);
}

bool opens_bridge(PortAction action) noexcept {
    return action == PortAction::bridge_on_all_addresses || action == PortAction::bridge_on_loopback;
}

std::set<int> ipv4_only_ports(const ListeningPorts& ports) {
    return difference(ports.ipv4, ports.ipv6);
}

std::set<int> ipv6_only_ports(const ListeningPorts& ports) {
    return difference(ports.ipv6, ports.ipv4);
}

bool bridge_on_loopback(const ListeningPorts& ports, int port) {
    // A service on 127.0.0.2 or 192.0.2.1 alone cannot be reached through the bridge, so
    // its bridge stays on loopback too.
    return local_reach(ports, port) != LocalReach::wildcard_listener;
}

// Works on a copy taken by value, and erase_if keeps the order: bridge_ports {8080}, ipv4 {8080}
// and ipv6 {8080, 9000} leave ipv6 {9000}.
ListeningPorts without_running_bridges(ListeningPorts ports, const std::set<int>& bridge_ports,
                                       const std::set<int>& udp_bridge_ports) {
    // A bridge is only ever beside an IPv4 listener of its port; an IPv6 listener of a
    // port with none is the running server's alone to let go of.
    std::erase_if(ports.ipv6, [&](int port) { return bridge_ports.count(port) && listed(ports.ipv4, port); });
    std::erase_if(ports.udp_ipv6,
                  [&](int port) { return udp_bridge_ports.count(port) && listed(ports.udp_ipv4, port); });
    return ports;
}

// The checks run in a fixed order and the first match decides: an IPv6 listener, then the
// selection, then may_bind, then reach. So a port that is both excluded and unbindable reports
// excluded. may_bind is never called for a port with an IPv6 listener or one the selection leaves
// out.
std::vector<PortPlan> plan_bridges(const ListeningPorts& ports, const std::function<bool(int)>& may_bind,
                                   const PortSelection& selection) {
    std::set<int> all(ports.ipv4.begin(), ports.ipv4.end());
    all.insert(ports.ipv6.begin(), ports.ipv6.end());
    std::vector<PortPlan> plan;
    plan.reserve(all.size());
    for (int port : all) {
        PortPlan entry{port, PortAction::served_by_ipv6, local_reach(ports, port)};
        if (!listed(ports.ipv6, port)) {
            if (selection.is_excluded(port) || selection.left_out_by_only(port)) {
                entry.action = PortAction::excluded;
            } else if (may_bind && !may_bind(port)) {
                entry.action = PortAction::not_permitted;
            } else {
                entry.action = bridge_on_loopback(ports, port) ? PortAction::bridge_on_loopback
                                                               : PortAction::bridge_on_all_addresses;
            }
        }
        plan.push_back(entry);
    }
    return plan;
}

std::set<int> udp_ipv4_only_ports(const ListeningPorts& ports) {
    return difference(ports.udp_ipv4, ports.udp_ipv6);
}

std::set<int> udp_ipv6_only_ports(const ListeningPorts& ports) {
    return difference(ports.udp_ipv6, ports.udp_ipv4);
}

bool udp_bridge_on_loopback(const ListeningPorts& ports, int port) {
    return local_udp_reach(ports, port) != LocalReach::wildcard_listener;
}

// Same order as plan_bridges with two checks first, discovery and then the ephemeral range, so UDP
// port 5353 reads discovery even when --only names it.
std::vector<PortPlan> plan_udp_bridges(const ListeningPorts& ports, const std::function<bool(int)>& may_bind,
                                       const PortSelection& selection) {
    std::set<int> all(ports.udp_ipv4.begin(), ports.udp_ipv4.end());
    all.insert(ports.udp_ipv6.begin(), ports.udp_ipv6.end());
    std::vector<PortPlan> plan;
    plan.reserve(all.size());
    for (int port : all) {
        // The protocol is set here because PortPlan defaults to tcp.
        PortPlan entry{port, PortAction::served_by_ipv6, local_udp_reach(ports, port), Protocol::udp};
        if (!listed(ports.udp_ipv6, port)) {
            if (is_discovery_port(port)) {
                entry.action = PortAction::discovery;
            } else if (ports.ephemeral.contains(port)) {
                entry.action = PortAction::ephemeral;
            } else if (selection.is_excluded(port) || selection.left_out_by_only(port)) {
                entry.action = PortAction::excluded;
            } else if (may_bind && !may_bind(port)) {
                entry.action = PortAction::not_permitted;
            } else {
                entry.action = udp_bridge_on_loopback(ports, port) ? PortAction::bridge_on_loopback
                                                                   : PortAction::bridge_on_all_addresses;
            }
        }
        plan.push_back(entry);
    }
    return plan;
}

std::string plan_table(const std::vector<PortPlan>& plan, const BridgeSettings& settings) {
    // The header goes through the same formatter, so its columns line up with the rows.
    std::string table = table_line("PORT", "BRIDGE", "REASON", "PROTO", "WHY");
    for (const PortPlan& entry : plan) {
        Explained explained = explain(entry, settings.ports);
        // Settings are added only for the two bridging actions; settings.ports is the selection
        // that explain needs to word the excluded reason.
        if (opens_bridge(entry.action)) explained.why += client_rules(entry, settings);
        table += table_line(std::to_string(entry.port), explained.bridge, explained.reason,
                            entry.protocol == Protocol::udp ? "udp" : "tcp", explained.why);
    }
    return table;
}

}  // namespace tarvex
