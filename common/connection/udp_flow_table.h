#pragma once

// The book of UDP flows, the server's and the client's, apart from their sockets so that
// its rules can be tested alone: which flow a datagram belongs to, when a flow has been
// idle too long, and which flow gives way when a limit is reached. A flow is one client
// (its address, port and zone) on one address and port of the bridge: a client that
// sends to two addresses of this host has two flows, each answered from its own address.
// The client keys its local peers as IPv4-mapped addresses on its one local port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

namespace tarvex {

struct FlowKey {
    std::array<std::uint8_t, 16> address = {};
    int port = 0;
    std::uint32_t scope_id = 0;
    int bridge_port = 0;
    std::array<std::uint8_t, 16> bridge_address = {};  // the address the client sent to

    auto operator<=>(const FlowKey&) const = default;
};

// How long a flow lives without a datagram either way: `unanswered` until its service
// has sent one back, `answered` from then on.
struct FlowIdleTimes {
    double unanswered = 30;
    double answered = 180;

    // An operator's idle time (--udp-idle): the answered one, and the unanswered one too
    // where it is shorter.
    static FlowIdleTimes answered_for(double seconds) noexcept {
        FlowIdleTimes idle;
        idle.answered = seconds;
        idle.unanswered = idle.unanswered < seconds ? idle.unanswered : seconds;
        return idle;
    }
};

// Flows at once: in all, and per client network (a /64; ::1 and each link-local zone
// count as one each).
struct FlowLimits {
    std::size_t total = 4096;
    std::size_t per_network = 256;
};

// Each kind of flow record at most once a second, with what was not written counted in:
// a flood of new flows or of dropped datagrams must not become a flood of records.
class OncePerSecond {
   public:
    // The count of those not written since the last record, when one is due at `now`.
    std::optional<long long> due(double now);

   private:
    double last_written_ = -1e9;
    long long unwritten_ = 0;
};

class UdpFlowTable {
   public:
    using Id = std::uint64_t;

    UdpFlowTable(FlowIdleTimes idle, FlowLimits limits) : idle_(idle), limits_(limits) {}

    // The flow of `key`, if it has one.
    std::optional<Id> find(const FlowKey& key) const;

    // What a new flow for `key` needs first: the flows that give way to it (the idlest of
    // its network when that network is full, the idlest of all when the table is), and
    // which limits were reached. The flows named are already out of the book.
    struct Room {
        std::vector<Id> given_way;
        bool network_full = false;
        bool table_full = false;
    };
    Room make_room(const FlowKey& key);

    // Enters a new flow at `now` (monotonic seconds); make_room first.
    Id add(const FlowKey& key, double now);
    // A datagram of the flow at `now`; `from_service` when its service sent it.
    void touch(Id id, double now, bool from_service);
    void remove(Id id);
    // The flows idle past their time at `now`, taken out of the book.
    std::vector<Id> take_expired(double now);
    // The flows of one bridged port, taken out of the book.
    std::vector<Id> take_bridge(int bridge_port);

    std::size_t size() const noexcept { return entries_.size(); }
    const FlowLimits& limits() const noexcept { return limits_; }

   private:
    struct Entry {
        Id id;
        FlowKey key;
        double last_datagram;
        bool answered;
    };
    using Order = std::list<Entry>;  // idlest first

    static FlowKey network_of(const FlowKey& key);
    void erase(Order::iterator entry);

    FlowIdleTimes idle_;
    FlowLimits limits_;
    Order order_;
    std::map<FlowKey, Order::iterator> by_key_;
    std::map<Id, Order::iterator> entries_;
    std::map<FlowKey, std::size_t> per_network_;
    Id next_id_ = 1;
};

}  // namespace tarvex
