/*
 * Keeps the set of UDP bridges in step with each listing, expires idle flows, and tears flows
 * down. A flow lives both in table_ (its key, limits and idle time) and in flows_ (its socket).
 * end_flow takes it out of both and out of the poller, then parks the Flow in ended_, which
 * before_wait clears, so no handler of the current wait is left holding a freed flow. close_bridge
 * ends every flow of its bridge before the bridge's socket leaves the poller and the map.
 */
#include "server/udp_bridge.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"
#include "server/bridge_plan.h"
#include "server/udp_bridge_sockets.h"

namespace tarvex {

namespace {

// Idle flows are looked for at most this often.
constexpr double expiry_interval_seconds = 1.0;

bool is_loopback_client(const std::array<std::uint8_t, 16>& address) {
    // True only for ::1: fifteen zero bytes followed by 1.
    return std::all_of(address.begin(), address.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
           address[15] == 1;
}

}  // namespace

UdpBridges::UdpBridges(Poller& poller, const SourceMapping& sources, const std::vector<Ipv6Prefix>& allowed,
                       FlowIdleTimes idle, FlowLimits limits)
    : poller_(poller),
      sources_(sources),
      allowed_(allowed),
      table_(idle, limits),
      batch_(datagrams_per_receive, net::largest_ipv6_datagram + 1) {}

UdpBridges::~UdpBridges() {
    close_all();
}

bool UdpBridges::follow_listing(const ListeningPorts& ports, const std::vector<PortPlan>& plan) {
    std::set<int> ipv4_only = udp_ipv4_only_ports(ports);
    std::set<int> ipv6_only = udp_ipv6_only_ports(ports);
    for (auto bridge = bridges_.begin(); bridge != bridges_.end();) {
        int port = bridge->first;
        // A port that now has IPv6 sockets only is read as one whose IPv4 service left, with just
        // this bridge's own socket still open.
        bool stale = ipv6_only.count(port) > 0;
        bool still_served = std::binary_search(ports.udp_ipv4.begin(), ports.udp_ipv4.end(), port);
        bool scope_changed = still_served && bridge->second->on_loopback != udp_bridge_on_loopback(ports, port);
        if (!stale && !scope_changed) {
            ++bridge;
            continue;
        }
        if (stale) {
            log::info(log::fill("detected stale ipv6-only udp port %s", {std::to_string(port)}));
        } else {
            log::info(log::fill("udp port %s changed scope - reopening its bridge", {std::to_string(port)}));
        }
        // The iterator is advanced before the erase inside close_bridge, so the loop stays valid.
        close_bridge(bridge++);
    }
    for (auto port = failed_ports_.begin(); port != failed_ports_.end();) {
        if (ipv4_only.count(*port)) {
            ++port;
            continue;
        }
        log::info(log::fill("udp port %s no longer ipv4-only, removing from ignore list", {std::to_string(*port)}));
        port = failed_ports_.erase(port);
    }
    for (const PortPlan& entry : plan) {
        int port = entry.port;
        // Ports that are ignored or already bridged are skipped, so a port is never bound twice.
        if (!opens_bridge(entry.action) || failed_ports_.count(port) || bridges_.count(port)) continue;
        log::info(log::fill("found new ipv4-only udp port %s", {std::to_string(port)}));
        bool on_loopback = entry.action == PortAction::bridge_on_loopback;
        try {
            net::Socket socket = net::open_datagram_bridge(on_loopback ? "::1" : "::", port);
            bridges_.emplace(port, std::make_unique<Bridge>(*this, std::move(socket), port, on_loopback));
        } catch (const SystemError& failure) {
            if (net::is_descriptor_exhaustion(failure)) {
                log::error("scan exception - trying again in a second", &failure);
                // The remaining plan entries wait for the next listing, and this port is not added
                // to the ignore list.
                return false;
            }
            log::error(log::fill("bind exception - adding udp port %s to ignore list", {std::to_string(port)}),
                       &failure);
            failed_ports_.insert(port);
        }
    }
    return true;
}

void UdpBridges::before_wait(double now) {
    // Flows ended during the last pass are freed here, before the next wait. Expiry runs at most
    // once a second: calls at 10.0, 10.4 and 11.0 expire flows at 10.0 and at 11.0.
    ended_.clear();
    if (now - last_expiry_ < expiry_interval_seconds) return;
    last_expiry_ = now;
    for (UdpFlowTable::Id id : table_.take_expired(now)) end_flow(id);
    // The flows just expired are freed at once, since no handler of the coming wait has run on
    // them yet.
    ended_.clear();
}

std::vector<int> UdpBridges::ports() const {
    std::vector<int> bridged;
    for (const auto& [port, bridge] : bridges_) bridged.push_back(port);
    return bridged;
}

void UdpBridges::close_all() noexcept {
    while (!bridges_.empty()) close_bridge(bridges_.begin());
    // Frees the flows that the closes just parked.
    ended_.clear();
}

void UdpBridges::close_bridge(std::map<int, std::unique_ptr<Bridge>>::iterator bridge) noexcept {
    for (UdpFlowTable::Id id : table_.take_bridge(bridge->first)) end_flow(id);
    poller_.forget_closing(bridge->second->socket);
    bridges_.erase(bridge);
}

void UdpBridges::end_flow(UdpFlowTable::Id id) noexcept {
    table_.remove(id);
    auto flow = flows_.find(id);
    // The table entry is removed even when no Flow object exists for the id.
    if (flow == flows_.end()) return;
    // Out of the wait now; freed once no handler of this wait can be running on it.
    poller_.forget(flow->second->socket);
    ended_.push_back(std::move(flow->second));
    flows_.erase(flow);
}

bool UdpBridges::allowed(const std::array<std::uint8_t, 16>& client) const noexcept {
    // An empty list serves every client.
    if (allowed_.empty() || is_loopback_client(client)) return true;
    return std::any_of(allowed_.begin(), allowed_.end(),
                       [&client](const Ipv6Prefix& prefix) { return prefix.contains(client); });
}

}  // namespace tarvex
