#include "client/udp_forward.h"

#include <span>
#include <string>
#include <utility>

#include "common/connection/datagram_replies.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

// At most this many datagrams per ready socket and pass: a flood on one waits for the
// next pass rather than holding the others.
constexpr std::size_t datagrams_per_pass = 64;
// Taken from a socket by one receive (on Linux one recvmmsg): half a pass, so that the
// room for them stays small (32 of the largest datagrams, 2 MiB, of which only what the
// datagrams filled is ever touched).
constexpr std::size_t datagrams_per_receive = 32;
// Idle flows are looked for at most this often.
constexpr double expiry_interval_seconds = 1.0;
// What a flow whose lookup is under way holds: a game's first datagrams are its
// handshake, and dropped they would cost the player the client's own retry (often
// seconds); held they go out as soon as the answer comes. Bounded per flow and in all,
// so that a flood of new peers while the name service is slow costs little memory.
constexpr std::size_t held_per_flow = 4;
constexpr std::size_t held_bytes_most = 256 * 1024;

}  // namespace

// The socket on 127.0.0.1:LOCALPORT, registered with the wait under itself.
class UdpForward::LocalPort final : public ReadyHandler {
   public:
    LocalPort(UdpForward& forward, net::Socket local_socket) : socket(std::move(local_socket)), forward_(forward) {
        forward_.poller_.watch(socket, *this, {.read = true});
    }
    void ready(const Readiness& readiness) override {
        if (readiness.readable || readiness.failed) forward_.serve_local();
    }

    net::Socket socket;

   private:
    UdpForward& forward_;
};

// One local peer's flow: until its lookup answers, the datagrams it holds; then its own
// socket towards the remote, registered under itself.
class UdpForward::Flow final : public ReadyHandler {
   public:
    Flow(UdpForward& forward, UdpFlowTable::Id flow_id, const net::Address& flow_peer)
        : id(flow_id), peer(flow_peer), forward_(forward) {}
    void ready(const Readiness& readiness) override {
        if (readiness.readable || readiness.failed) forward_.serve_flow(*this);
    }

    const UdpFlowTable::Id id;
    const net::Address peer;
    net::Socket socket;                           // open once the remote is known
    std::deque<std::vector<unsigned char>> held;  // while the lookup is under way

   private:
    UdpForward& forward_;
};

UdpForward::UdpForward(Poller& poller, const ForwardArgument& target, std::optional<net::Address> literal,
                       FlowIdleTimes idle, FlowLimits limits)
    : poller_(poller),
      target_(target),
      literal_(std::move(literal)),
      local_port_(usable_port(target.local_port, "bind udp 127.0.0.1")),
      table_(idle, limits),
      batch_(datagrams_per_receive, net::largest_ipv6_datagram + 1) {
    local_ = std::make_unique<LocalPort>(*this, net::open_datagram_port(net::Family::ipv4, "127.0.0.1", local_port_));
}

UdpForward::~UdpForward() {
    close();
}

void UdpForward::close() noexcept {
    while (!flows_.empty()) end_flow(flows_.begin()->first);
    ended_.clear();
    if (local_) {
        poller_.forget_closing(local_->socket);
        local_.reset();
    }
}

void UdpForward::before_wait(double now) {
    ended_.clear();
    take_answers();
    if (now - last_expiry_ >= expiry_interval_seconds) {
        last_expiry_ = now;
        for (UdpFlowTable::Id id : table_.take_expired(now)) end_flow(id);
    }
    ended_.clear();
}

void UdpForward::end_flow(UdpFlowTable::Id id) noexcept {
    table_.remove(id);
    auto flow = flows_.find(id);
    if (flow == flows_.end()) return;
    for (const auto& datagram : flow->second->held) held_bytes_ -= datagram.size();
    flow->second->held.clear();
    // Out of the wait now; freed once no handler of this wait can be running on it.
    if (flow->second->socket.is_open()) poller_.forget(flow->second->socket);
    ended_.push_back(std::move(flow->second));
    flows_.erase(flow);
}

void UdpForward::dropped(const char* text, const net::Address& peer, std::size_t count) {
    dropped_ += static_cast<long long>(count);
    std::optional<long long> unwritten = drop_records_.due(sys::monotonic_seconds());
    if (!unwritten) return;
    log::info(log::fill(text, {net::describe_endpoint(peer.endpoint()), std::to_string(local_port_),
                               std::to_string(dropped_), std::to_string(*unwritten)}));
}

void UdpForward::report_open_failure(const net::Address& peer, const SystemError& failure) {
    std::optional<long long> unwritten = open_failures_.due(sys::monotonic_seconds());
    if (!unwritten) return;
    log::error(log::fill("failed to open a udp flow from %s to %s port %s (%s more since the last such record)",
                         {net::describe_endpoint(peer.endpoint()), target_.remote_host, target_.remote_port.decimal,
                          std::to_string(*unwritten)}),
               &failure);
}

void UdpForward::serve_local() {
    for (std::size_t taken = 0; taken < datagrams_per_pass && local_;) {
        std::size_t got = 0;
        try {
            got = net::receive_on_bridge(local_->socket, batch_);
        } catch (const SystemError& failure) {
            // A shortage, or an ICMP error for an earlier reply: the port goes on.
            log::debug(log::fill("udp receive failed on port %s", {std::to_string(local_port_)}));
            ++taken;
            continue;
        }
        if (got == 0) return;
        taken += got;
        relay_to_remote();
        if (batch_.drained()) return;
    }
}

void UdpForward::relay_to_remote() {
    double now = sys::monotonic_seconds();
    routed_.clear();
    for (std::size_t index = 0; index < batch_.size(); ++index) {
        const net::BridgeDatagram& datagram = batch_[index];
        if (datagram.truncated || datagram.size > net::largest_ipv6_datagram) {
            dropped(
                "dropped a datagram from %s for udp port %s that does not fit whole (%s dropped in all, %s more since "
                "the last such record)",
                datagram.peer);
            continue;
        }
        FlowKey key{datagram.peer.octets_as_ipv6(), datagram.peer.port(), 0, local_port_, {}};
        Flow* flow = nullptr;
        if (std::optional<UdpFlowTable::Id> id = table_.find(key)) {
            flow = flows_.at(*id).get();
        } else {
            // A new flow may make another give way: what is routed goes out first.
            send_routed(now);
            flow = start_flow(key, datagram.peer);
            if (!flow) continue;
        }
        if (!flow->socket.is_open()) {
            table_.touch(flow->id, now, false);
            hold(*flow, index);
            continue;
        }
        routed_.push_back({flow->id, index, false});
    }
    send_routed(now);
}

void UdpForward::send_routed(double now) {
    // Each flow's datagrams go out together, in the order they came.
    for (std::size_t first = 0; first < routed_.size(); ++first) {
        if (routed_[first].sent) continue;
        outgoing_.clear();
        for (std::size_t next = first; next < routed_.size(); ++next) {
            if (routed_[next].flow != routed_[first].flow) continue;
            outgoing_.push_back(batch_.outgoing(routed_[next].datagram));
            routed_[next].sent = true;
        }
        send_to_remote(routed_[first].flow, batch_[routed_[first].datagram], now);
    }
    routed_.clear();
}

void UdpForward::send_to_remote(UdpFlowTable::Id id, const net::BridgeDatagram& first, double now) {
    auto found = flows_.find(id);
    Flow* flow = found == flows_.end() ? nullptr : found->second.get();
    std::span<const net::OutgoingDatagram> rest(outgoing_);
    // A refusal the flow's socket kept from an earlier datagram ends that flow, and a flow
    // may have given way to a newer one since its datagrams came: the rest then go on a
    // new flow, once (held there while its lookup is under way).
    for (bool reopened = false; !rest.empty();) {
        if (!flow) {
            if (reopened) return;
            reopened = true;
            flow = start_flow(FlowKey{first.peer.octets_as_ipv6(), first.peer.port(), 0, local_port_, {}}, first.peer);
            if (!flow) return;
        }
        table_.touch(flow->id, now, false);
        if (!flow->socket.is_open()) {
            for (const net::OutgoingDatagram& datagram : rest) hold(*flow, datagram, first.peer);
            return;
        }
        try {
            std::size_t sent = net::send_on_flow(flow->socket, rest);
            if (sent == 0) {
                dropped(
                    "dropped a datagram from %s for udp port %s: no room towards the server (%s dropped in all, %s "
                    "more since the last such record)",
                    first.peer, rest.size());
                return;
            }
            rest = rest.subspan(sent);
        } catch (const SystemError&) {
            log::debug(
                log::fill("udp flow from %s ended by its server", {net::describe_endpoint(flow->peer.endpoint())}));
            end_flow(flow->id);
            flow = nullptr;
        }
    }
}

void UdpForward::hold(Flow& flow, std::size_t index) {
    hold(flow, batch_.outgoing(index), batch_[index].peer);
}

void UdpForward::hold(Flow& flow, const net::OutgoingDatagram& datagram, const net::Address& peer) {
    if (flow.held.size() >= held_per_flow || held_bytes_ + datagram.size > held_bytes_most) {
        dropped(
            "dropped a datagram from %s for udp port %s: its flow's lookup is under way and holds all it may (%s "
            "dropped in all, %s more since the last such record)",
            peer);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(datagram.data);
    flow.held.emplace_back(bytes, bytes + datagram.size);
    held_bytes_ += datagram.size;
}

UdpForward::Flow* UdpForward::start_flow(const FlowKey& key, const net::Address& peer) {
    UdpFlowTable::Room room = table_.make_room(key);
    for (UdpFlowTable::Id id : room.given_way) end_flow(id);
    std::string client = net::describe_endpoint(peer.endpoint());
    if (room.table_full || room.network_full) {
        if (std::optional<long long> unwritten = table_full_.due(sys::monotonic_seconds())) {
            log::error(
                log::fill("udp flow from %s for udp port %s: the client has reached the flow limit of %s - the "
                          "idlest flow gave way (%s more since the last such record)",
                          {client, std::to_string(local_port_), std::to_string(table_.limits().total),
                           std::to_string(*unwritten)}));
        }
    }
    int remote_port = 0;
    try {
        remote_port = usable_port(target_.remote_port, "connect udp " + target_.remote_host);
    } catch (const SystemError& failure) {
        report_open_failure(peer, failure);
        return nullptr;
    }
    log::info(log::fill("udp flow from %s to %s port %s", {client, target_.remote_host, target_.remote_port.decimal}));
    UdpFlowTable::Id id = table_.add(key, sys::monotonic_seconds());
    Flow* flow = flows_.emplace(id, std::make_unique<Flow>(*this, id, peer)).first->second.get();
    if (literal_) return open_flow(*flow, *literal_) ? flow : nullptr;
    if (!resolver_) resolver_ = std::make_unique<Resolver>(poller_);
    resolver_->request(id, target_.remote_host, remote_port);
    return flow;
}

void UdpForward::take_answers() {
    if (!resolver_) return;
    for (Resolver::Answer& answer : resolver_->take_answers()) {
        auto found = flows_.find(answer.id);
        if (found == flows_.end()) continue;  // ended while it waited
        Flow& flow = *found->second;
        if (answer.failure) {
            try {
                std::rethrow_exception(answer.failure);
            } catch (const SystemError& failure) {
                report_open_failure(flow.peer, failure);
            }
            end_flow(flow.id);
            continue;
        }
        if (answer.address) open_flow(flow, *answer.address);
    }
}

bool UdpForward::open_flow(Flow& flow, const net::Address& remote) {
    try {
        flow.socket = net::open_datagram_flow(remote, nullptr);
        poller_.watch(flow.socket, flow, {.read = true});
    } catch (const SystemError& failure) {
        report_open_failure(flow.peer, failure);
        end_flow(flow.id);
        return false;
    }
    std::deque<std::vector<unsigned char>> held = std::move(flow.held);
    flow.held.clear();
    UdpFlowTable::Id id = flow.id;
    for (const std::vector<unsigned char>& datagram : held) {
        held_bytes_ -= datagram.size();
        if (!flows_.count(id)) continue;  // refused on the way: the rest go with it
        try {
            if (!net::send_on_flow(flow.socket, datagram.data(), datagram.size())) {
                dropped(
                    "dropped a datagram from %s for udp port %s: no room towards the server (%s dropped in all, %s "
                    "more since the last such record)",
                    flow.peer);
            }
        } catch (const SystemError&) {
            end_flow(id);
        }
    }
    return flows_.count(id) > 0;
}

void UdpForward::serve_flow(Flow& flow) {
    bool open = take_replies(
        flow.socket, batch_, outgoing_, datagrams_per_pass, net::largest_ipv4_datagram,
        [&] {
            dropped(
                "dropped a datagram to %s from udp port %s that does not fit whole (%s dropped in all, %s more "
                "since the last such record)",
                flow.peer);
        },
        [&] { send_to_local(flow); });
    if (open) return;
    // The server refused (nothing listens there now) or the socket failed: the flow
    // ends, and the peer's next datagram opens a new one.
    log::debug(log::fill("udp flow from %s ended by its server", {net::describe_endpoint(flow.peer.endpoint())}));
    end_flow(flow.id);
}

void UdpForward::send_to_local(Flow& flow) {
    bool answered = send_replies(
        outgoing_,
        [&](std::span<const net::OutgoingDatagram> batch) {
            return local_ ? net::send_datagrams_to(local_->socket, batch, flow.peer) : std::size_t{0};
        },
        [&](std::size_t count) {
            dropped(
                "dropped a datagram to %s from udp port %s: no room towards the client (%s dropped in all, %s "
                "more since the last such record)",
                flow.peer, count);
        },
        [&] {
            dropped(
                "dropped a datagram to %s from udp port %s: the send failed (%s dropped in all, %s more since the "
                "last such record)",
                flow.peer);
        });
    if (answered) table_.touch(flow.id, sys::monotonic_seconds(), true);
}

}  // namespace tarvex
