#pragma once

// The server's UDP bridges: one IPv6-only UDP socket for every port that has an IPv4
// service socket and no IPv6 one, and the flows that carry each client's datagrams to
// 127.0.0.1 on the same port. A datagram from a new client (address, port) opens a flow:
// an IPv4 socket of its own, bound to the client's source address (SourceMapping, as for
// TCP) and connected to the service, so the service sees one peer per client and its
// replies come back to that socket alone. Datagrams go both ways unchanged, one for one;
// one that does not fit whole is dropped and counted, never passed on cut short. Replies
// leave the bridge from the very address and port the client sent to.
//
// A flow ends when it has been idle too long (FlowIdleTimes), when its service refuses a
// datagram (ICMP "port unreachable": the client's next datagram opens a new flow), when
// its bridge closes (the service went away), or when it gives way to a new flow at a
// limit (FlowLimits: the idlest flow first). Each limit reached is one record a second at
// most.
//
// Under load a ready socket is read in batches and each flow's datagrams of a batch go
// out in one send (net::DatagramBatch), in the order they came; a socket gives up at most
// 64 datagrams a pass, so that one busy client cannot hold the others.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/connection/udp_flow_table.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "server/bridge_plan.h"
#include "server/port_scan.h"
#include "server/server_options.h"
#include "server/source_address.h"

namespace tarvex {

class UdpBridges {
   public:
    // `sources` says where bridged clients come from; `allowed`, the clients served
    // (empty: every one; ::1 always). Both must outlive this.
    UdpBridges(Poller& poller, const SourceMapping& sources, const std::vector<Ipv6Prefix>& allowed, FlowIdleTimes idle,
               FlowLimits limits);
    ~UdpBridges();
    UdpBridges(const UdpBridges&) = delete;
    UdpBridges& operator=(const UdpBridges&) = delete;

    // After a listing: opens a bridge for each port that `plan` (plan_udp_bridges) says
    // to bridge and that has none and is not ignored; closes, with their flows, the
    // bridges whose service has gone (the port has IPv6 sockets only: the bridge itself)
    // or moved between loopback and all addresses; lets the ignored ports that are no
    // longer IPv4-only go. A bridge that cannot be opened for want of descriptors is
    // tried again at the next listing; one whose port is taken or forbidden is ignored
    // while the port stays IPv4-only. Returns false when descriptors ran out.
    bool follow_listing(const ListeningPorts& ports, const std::vector<PortPlan>& plan);

    // Once a pass at `now`: ends the flows that have been idle too long, and lets go of
    // those that ended since.
    void before_wait(double now);

    // The bridged ports, ascending.
    std::vector<int> ports() const;
    std::size_t bridges() const noexcept { return bridges_.size(); }
    std::size_t flows() const noexcept { return table_.size(); }
    // Closes every bridge and flow.
    void close_all() noexcept;

   private:
    class Bridge;
    class Flow;

    // One datagram of the batch on its way to its flow.
    struct Routed {
        UdpFlowTable::Id flow;
        std::size_t datagram;  // its place in batch_
        bool sent;
    };

    static FlowKey flow_key(const Bridge& bridge, const net::BridgeDatagram& datagram);
    void serve_bridge(Bridge& bridge);
    void serve_flow(Flow& flow);
    // The batch's datagrams to their flows (a new client's opens one).
    void relay_to_service(Bridge& bridge);
    // What is routed, one send for each flow's datagrams.
    void send_routed(Bridge& bridge, double now);
    // outgoing_ on flow `id`; `first` is the first of them, for a new flow if need be.
    void send_to_service(Bridge& bridge, UdpFlowTable::Id id, const net::BridgeDatagram& first, double now);
    // outgoing_ from the bridge to the flow's client.
    void send_to_client(Flow& flow);
    Flow* open_flow(Bridge& bridge, const FlowKey& key, const net::BridgeDatagram& datagram);
    void end_flow(UdpFlowTable::Id id) noexcept;
    void close_bridge(std::map<int, std::unique_ptr<Bridge>>::iterator bridge) noexcept;
    // Datagrams that are not passed on; `text` has the client, the port and the counts.
    void dropped(const char* text, const net::Address& client, int port, std::size_t count = 1);
    bool allowed(const std::array<std::uint8_t, 16>& client) const noexcept;

    Poller& poller_;
    const SourceMapping& sources_;
    const std::vector<Ipv6Prefix>& allowed_;
    UdpFlowTable table_;
    std::map<int, std::unique_ptr<Bridge>> bridges_;
    std::map<UdpFlowTable::Id, std::unique_ptr<Flow>> flows_;
    std::vector<std::unique_ptr<Flow>> ended_;  // out of the wait and the book; freed before the next wait
    std::set<int> failed_ports_;
    double last_expiry_ = 0;
    long long dropped_ = 0;
    OncePerSecond drop_records_;
    OncePerSecond refused_outside_;
    OncePerSecond network_full_;
    OncePerSecond table_full_;
    OncePerSecond open_failures_;
    // The datagrams of one receive, each slot the largest a bridge can receive and one
    // byte more, so that even a datagram one byte too long shows as cut short; and what
    // goes out of them next.
    net::DatagramBatch batch_;
    std::vector<Routed> routed_;
    std::vector<net::OutgoingDatagram> outgoing_;
};

}  // namespace tarvex
