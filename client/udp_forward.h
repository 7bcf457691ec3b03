#pragma once

// The client's UDP forward (udp:LOCALPORT:HOST:REMOTEPORT): one UDP socket on
// 127.0.0.1:LOCALPORT, and a flow for each local peer (address, port) that sends to it: an
// IPv6-only UDP socket of its own, connected to HOST:REMOTEPORT. Datagrams go both ways
// unchanged, one for one; one that does not fit whole is dropped and counted, never passed
// on cut short. Replies reach the local peer from 127.0.0.1:LOCALPORT.
//
// A host name is looked up for each new flow, on the resolver's thread, so that a server
// whose address changes is found again by the next flow; until the answer comes, the
// flow holds its peer's first datagrams (a few, bounded in bytes in all) and drops and
// counts the rest. A flow ends idle (FlowIdleTimes), when the server refuses a datagram
// (ICMP "port unreachable": the peer's next datagram opens a new flow), or when it gives
// way to a new flow at the limit (FlowLimits: the idlest first, one record a second at
// most). The book of flows is the one the server keeps (udp_flow_table.h). Under load the
// sockets are read and written in batches, at most 64 datagrams a socket and pass, as in
// the server's bridges.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/forward_argument.h"
#include "common/connection/resolver.h"
#include "common/connection/udp_flow_table.h"
#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

// The idle times and the limit of the flows, as the command line gave them.
struct UdpForwardSettings {
    FlowIdleTimes idle;
    // One peer network for all: every local peer is this host's.
    FlowLimits limits{.total = 1024, .per_network = 1024};
};

class UdpForward {
   public:
    // Binds 127.0.0.1 at the local port and puts it into `poller`'s wait. `literal`: the
    // remote read once at start when it was given as [IPV6]; nullopt for a host name.
    // `target` must outlive this. Throws SystemError.
    UdpForward(Poller& poller, const ForwardArgument& target, std::optional<net::Address> literal, FlowIdleTimes idle,
               FlowLimits limits);
    ~UdpForward();
    UdpForward(const UdpForward&) = delete;
    UdpForward& operator=(const UdpForward&) = delete;

    // Once a pass, before the wait, at `now`: opens the flows whose lookups have
    // answered, ends those idle too long, and frees those that ended.
    void before_wait(double now);
    // Closes the local socket and every flow.
    void close() noexcept;
    std::size_t flows() const noexcept { return table_.size(); }

   private:
    class LocalPort;
    class Flow;

    // One datagram of the batch on its way to its flow.
    struct Routed {
        UdpFlowTable::Id flow;
        std::size_t datagram;  // its place in batch_
        bool sent;
    };

    void serve_local();
    void serve_flow(Flow& flow);
    // The batch's datagrams to their flows (a new peer's starts one).
    void relay_to_remote();
    // What is routed, one send for each flow's datagrams.
    void send_routed(double now);
    // outgoing_ on flow `id`; `first` is the first of them, for a new flow if need be.
    void send_to_remote(UdpFlowTable::Id id, const net::BridgeDatagram& first, double now);
    // outgoing_ from the local port to the flow's peer.
    void send_to_local(Flow& flow);
    Flow* start_flow(const FlowKey& key, const net::Address& peer);
    // Opens the flow's socket towards `remote` and sends what it held; false when it
    // could not be opened (the flow has then ended).
    bool open_flow(Flow& flow, const net::Address& remote);
    void take_answers();
    void end_flow(UdpFlowTable::Id id) noexcept;
    // Keeps a datagram (the batch's at `index`) until the flow's lookup answers.
    void hold(Flow& flow, std::size_t index);
    void hold(Flow& flow, const net::OutgoingDatagram& datagram, const net::Address& peer);
    // Datagrams that are not passed on; `text` has the peer, the port and the counts.
    void dropped(const char* text, const net::Address& peer, std::size_t count = 1);
    void report_open_failure(const net::Address& peer, const SystemError& failure);

    Poller& poller_;
    const ForwardArgument& target_;
    std::optional<net::Address> literal_;
    int local_port_;
    UdpFlowTable table_;
    std::unique_ptr<LocalPort> local_;
    std::map<UdpFlowTable::Id, std::unique_ptr<Flow>> flows_;
    std::vector<std::unique_ptr<Flow>> ended_;  // out of the wait and the book; freed before the next wait
    std::unique_ptr<Resolver> resolver_;        // started with the first lookup
    std::size_t held_bytes_ = 0;                // datagrams held by every flow whose lookup is under way
    double last_expiry_ = 0;
    long long dropped_ = 0;
    OncePerSecond drop_records_;
    OncePerSecond table_full_;
    OncePerSecond open_failures_;
    // The datagrams of one receive, each slot the largest either side can carry and one
    // byte more, so that even a datagram one byte too long shows as cut short; and what
    // goes out of them next.
    net::DatagramBatch batch_;
    std::vector<Routed> routed_;
    std::vector<net::OutgoingDatagram> outgoing_;
};

}  // namespace tarvex
