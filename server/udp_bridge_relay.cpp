// UdpBridges' datagram path: a client's datagrams from its bridge to its flow (opening
// the flow for a new client, within the limits), and the service's replies back, sent
// from the address the client sent to.

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "common/connection/datagram_replies.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"
#include "server/udp_bridge.h"
#include "server/udp_bridge_sockets.h"

namespace tarvex {

void UdpBridges::dropped(const char* text, const net::Address& client, int port, std::size_t count) {
    // A running total over every kind of drop and every bridge; each drop counts, though records
    // are limited to one a second, with `unwritten` giving those not written since the last.
    dropped_ += static_cast<long long>(count);
    std::optional<long long> unwritten = drop_records_.due(sys::monotonic_seconds());
    if (!unwritten) return;
    log::info(log::fill(text, {net::describe_endpoint(client.endpoint()), std::to_string(port),
                               std::to_string(dropped_), std::to_string(*unwritten)}));
}

FlowKey UdpBridges::flow_key(const Bridge& bridge, const net::BridgeDatagram& datagram) {
    // The key includes the local address the datagram came to, so one client sending to two
    // addresses of one bridge gets two flows.
    return FlowKey{datagram.peer.ipv6_octets(), datagram.peer.port(), datagram.peer.scope_id(), bridge.port,
                   datagram.local};
}

void UdpBridges::serve_bridge(Bridge& bridge) {
    // A failed receive counts as one datagram, so a pass ends after datagrams_per_pass even when
    // receives keep failing.
    for (std::size_t taken = 0; taken < datagrams_per_pass;) {
        std::size_t got = 0;
        try {
            got = net::receive_on_bridge(bridge.socket, batch_);
        } catch (const SystemError& failure) {
            // An ICMP error for an earlier reply, or a shortage: the bridge goes on.
            log::debug(log::fill("udp bridge receive failed on port %s", {std::to_string(bridge.port)}));
            ++taken;
            continue;
        }
        if (got == 0) return;
        taken += got;
        relay_to_service(bridge);
        // Stops without another receive once the batch reports the socket drained.
        if (batch_.drained()) return;
    }
}

void UdpBridges::relay_to_service(Bridge& bridge) {
    double now = sys::monotonic_seconds();
    routed_.clear();
    for (std::size_t index = 0; index < batch_.size(); ++index) {
        const net::BridgeDatagram& datagram = batch_[index];
        // Either the slot cut the datagram short or it is too large for IPv4; neither can go on
        // whole.
        if (datagram.truncated || datagram.size > net::largest_ipv4_datagram) {
            dropped(
                "dropped a datagram from %s for udp port %s that does not fit whole (%s dropped in all, %s more "
                "since the last such record)",
                datagram.peer, bridge.port);
            continue;
        }
        if (!allowed(datagram.peer.ipv6_octets())) {
            if (std::optional<long long> unwritten = refused_outside_.due(now)) {
                log::info(
                    log::fill("refused %s for udp port %s: outside every allowed prefix (%s more since the last "
                              "such record)",
                              {net::describe_endpoint(datagram.peer.endpoint()), std::to_string(bridge.port),
                               std::to_string(*unwritten)}));
            }
            continue;
        }
        std::optional<UdpFlowTable::Id> id = table_.find(flow_key(bridge, datagram));
        // make_room may end an older flow whose datagrams are already routed, so those are sent
        // before the new flow is opened, which leaves routed_ empty.
        if (!id) {
            // A new flow may make another give way: what is routed goes out first.
            send_routed(bridge, now);
            Flow* flow = open_flow(bridge, flow_key(bridge, datagram), datagram);
            // A flow that cannot be opened drops just this datagram; the next one from the same
            // client tries again.
            if (!flow) continue;
            id = flow->id;
        }
        routed_.push_back({*id, index, false});
    }
    send_routed(bridge, now);
}

void UdpBridges::send_routed(Bridge& bridge, double now) {
    // Each flow's datagrams go out together, in the order they came.
    for (std::size_t first = 0; first < routed_.size(); ++first) {
        // For example, routed flows A, B, A send datagrams 0 and 2 together on A, marking both as
        // sent, then datagram 1 on B.
        if (routed_[first].sent) continue;
        outgoing_.clear();
        for (std::size_t next = first; next < routed_.size(); ++next) {
            if (routed_[next].flow != routed_[first].flow) continue;
            outgoing_.push_back(batch_.outgoing(routed_[next].datagram));
            routed_[next].sent = true;
        }
        // The group's first datagram is passed along in case its flow has to be opened again.
        send_to_service(bridge, routed_[first].flow, batch_[routed_[first].datagram], now);
    }
    routed_.clear();
}

void UdpBridges::send_to_service(Bridge& bridge, UdpFlowTable::Id id, const net::BridgeDatagram& first, double now) {
    auto found = flows_.find(id);
    Flow* flow = found == flows_.end() ? nullptr : found->second.get();
    // A view of outgoing_ that shrinks as sends succeed.
    std::span<const net::OutgoingDatagram> rest(outgoing_);
    // A refusal the flow's socket kept from an earlier datagram ends that flow, and a flow
    // may have given way to a newer one since its datagrams came: the rest then go on a
    // new flow, once.
    for (bool reopened = false; !rest.empty();) {
        if (!flow) {
            // At most one new flow per call; if it too ends or cannot open, the remaining
            // datagrams are not sent.
            if (reopened) return;
            reopened = true;
            flow = open_flow(bridge, flow_key(bridge, first), first);
            if (!flow) return;
        }
        try {
            std::size_t sent = net::send_on_flow(flow->socket, rest);
            // A send of zero counts every remaining datagram as dropped: with 5 queued, 3 sent and
            // then 0, the count is 2.
            if (sent == 0) {
                dropped(
                    "dropped a datagram from %s for udp port %s: no room towards the service (%s dropped in all, "
                    "%s more since the last such record)",
                    first.peer, bridge.port, rest.size());
                break;
            }
            rest = rest.subspan(sent);
        } catch (const SystemError& failure) {
            log::debug(log::fill("udp flow for socket on port %s ended by its service", {std::to_string(bridge.port)}));
            // The flow ends and the loop goes round again to open a new one for the rest.
            end_flow(flow->id);
            flow = nullptr;
        }
    }
    // A one-way flow lives as long as its client sends.
    if (flow) table_.touch(flow->id, now, false);
}

UdpBridges::Flow* UdpBridges::open_flow(Bridge& bridge, const FlowKey& key, const net::BridgeDatagram& datagram) {
    double now = sys::monotonic_seconds();
    std::string client = net::describe_endpoint(datagram.peer.endpoint());
    // Flows that must give way are ended before the new socket is opened, to bring the totals back
    // under the limits.
    UdpFlowTable::Room room = table_.make_room(key);
    for (UdpFlowTable::Id id : room.given_way) end_flow(id);
    if (room.network_full) {
        if (std::optional<long long> unwritten = network_full_.due(now)) {
            log::info(
                log::fill("udp flow from %s for socket on port %s: its network has reached the flow limit "
                          "of %s - its idlest flow gave way (%s more since the last such record)",
                          {client, std::to_string(bridge.port), std::to_string(table_.limits().per_network),
                           std::to_string(*unwritten)}));
        }
    }
    if (room.table_full) {
        if (std::optional<long long> unwritten = table_full_.due(now)) {
            log::error(
                log::fill("udp flow from %s for socket on port %s: the server has reached the flow limit "
                          "of %s - the idlest flow gave way (%s more since the last such record)",
                          {client, std::to_string(bridge.port), std::to_string(table_.limits().total),
                           std::to_string(*unwritten)}));
        }
    }
    Ipv4Octets source_octets = sources_.source_for(key.address);
    std::optional<net::Address> source;
    if (source_octets != Ipv4Octets{127, 0, 0, 1}) source = net::ipv4_address(source_octets, 0);
    net::Socket socket;
    try {
        socket = net::open_datagram_flow(net::ipv4_address({127, 0, 0, 1}, bridge.port), source ? &*source : nullptr);
    } catch (const SystemError& failure) {
        if (std::optional<long long> unwritten = open_failures_.due(now)) {
            log::error(log::fill("failed to open a udp flow from %s for socket on port %s. errno is %s (%s more "
                                 "since the last such record)",
                                 {client, std::to_string(bridge.port), std::to_string(failure.system_error()),
                                  std::to_string(*unwritten)}),
                       &failure);
        }
        return nullptr;
    }
    log::info(log::fill("udp flow from %s for socket on port %s", {client, std::to_string(bridge.port)}));
    // The table entry is made only after the socket opens, and removed again if the Flow cannot be
    // built.
    UdpFlowTable::Id id = table_.add(key, now);
    try {
        auto flow = std::make_unique<Flow>(*this, id, bridge, std::move(socket), datagram);
        Flow* opened = flow.get();
        flows_.emplace(id, std::move(flow));
        return opened;
    } catch (const SystemError& failure) {
        table_.remove(id);
        log::error("udp flow could not be watched", &failure);
        return nullptr;
    }
}

// take_replies reads at most datagrams_per_pass replies with no size cap, counts each that does
// not fit whole as dropped, and passes the rest to send_to_client.
void UdpBridges::serve_flow(Flow& flow) {
    // A reply comes from the IPv4 service, so any that came whole fits an IPv6 datagram.
    bool open = take_replies(
        flow.socket, batch_, outgoing_, datagrams_per_pass, std::numeric_limits<std::size_t>::max(),
        [&] {
            dropped(
                "dropped a datagram to %s from udp port %s that does not fit whole (%s dropped in all, %s more "
                "since the last such record)",
                flow.client, flow.bridge.port);
        },
        [&] { send_to_client(flow); });
    // False means the service refused the datagram or the socket failed.
    if (open) return;
    // The service refused (nothing listens there now) or the socket failed: the flow
    // ends, and the client's next datagram opens a new one.
    log::debug(log::fill("udp flow for socket on port %s ended by its service", {std::to_string(flow.bridge.port)}));
    end_flow(flow.id);
}

void UdpBridges::send_to_client(Flow& flow) {
    bool answered = send_replies(
        outgoing_,
        [&](std::span<const net::OutgoingDatagram> batch) {
            // Replies go out from the address and interface the client sent to, kept on the flow.
            return net::send_from_bridge(flow.bridge.socket, batch, flow.client, flow.local, flow.local_interface);
        },
        [&](std::size_t count) {
            dropped(
                "dropped a datagram to %s from udp port %s: no room towards the client (%s dropped in all, "
                "%s more since the last such record)",
                flow.client, flow.bridge.port, count);
        },
        // The client's network said no; the flow's idle time decides its end.
        [&] {
            dropped(
                "dropped a datagram to %s from udp port %s: the send failed (%s dropped in all, %s more since "
                "the last such record)",
                flow.client, flow.bridge.port);
        });
    // Only a reply that actually went out marks the flow as answered, which lets it live on the
    // longer idle time.
    if (answered) table_.touch(flow.id, sys::monotonic_seconds(), true);
}

}  // namespace tarvex
