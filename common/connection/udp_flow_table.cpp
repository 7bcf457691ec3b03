/*
 * Keeps UDP flows in one list, idlest first, beside maps from key and from id to list positions
 * and a count of flows per client network. erase is the one path out, and it keeps those four in
 * step. add appends a new flow at the back and touch moves a flow there, so the front holds the
 * flow touched longest ago. make_room evicts from the front before add enters a flow; take_expired
 * and take_bridge remove flows and return their ids for the caller to close.
 */
#include "common/connection/udp_flow_table.h"

#include <algorithm>

namespace tarvex {

namespace {

// Only ::1: fifteen zero bytes, then 1.
bool is_loopback(const std::array<std::uint8_t, 16>& address) {
    return std::all_of(address.begin(), address.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
           address[15] == 1;
}

// fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
bool is_link_local(const std::array<std::uint8_t, 16>& address) {
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

}  // namespace

std::optional<long long> OncePerSecond::due(double now) {
    if (now - last_written_ < 1.0) {
        ++unwritten_;
        return std::nullopt;
    }
    long long unwritten = unwritten_;
    last_written_ = now;
    unwritten_ = 0;
    return unwritten;
}

// Port, scope and bridge fields stay zero, so every flow of one network shares one counter.
// Outside loopback and link-local, only the first 8 bytes (the /64) are kept.
FlowKey UdpFlowTable::network_of(const FlowKey& key) {
    FlowKey network;
    network.address = key.address;
    // A zone's addresses are that link's alone: its number keeps two links apart.
    if (is_loopback(key.address) || is_link_local(key.address)) {
        network.scope_id = key.scope_id;
    } else {
        std::fill(network.address.begin() + 8, network.address.end(), std::uint8_t{0});
    }
    return network;
}

std::optional<UdpFlowTable::Id> UdpFlowTable::find(const FlowKey& key) const {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    return found->second->id;
}

UdpFlowTable::Room UdpFlowTable::make_room(const FlowKey& key) {
    Room room;
    FlowKey network = network_of(key);
    auto counted = per_network_.find(network);
    // Checked first, so one new flow can evict two: its network's idlest, then the table's idlest
    // if the total limit still holds.
    if (counted != per_network_.end() && counted->second >= limits_.per_network) {
        room.network_full = true;
        // Scanning from the front makes the first match the idlest flow of that network.
        auto idlest = std::find_if(order_.begin(), order_.end(),
                                   [&](const Entry& entry) { return network_of(entry.key) == network; });
        if (idlest != order_.end()) {
            room.given_way.push_back(idlest->id);
            erase(idlest);
        }
    }
    // The empty check keeps a total limit of 0 from reading the front of an empty list.
    if (!order_.empty() && order_.size() >= limits_.total) {
        room.table_full = true;
        room.given_way.push_back(order_.front().id);
        erase(order_.begin());
    }
    return room;
}

UdpFlowTable::Id UdpFlowTable::add(const FlowKey& key, double now) {
    // Ids start at 1 and only grow.
    Id id = next_id_++;
    order_.push_back({id, key, now, false});
    auto entry = std::prev(order_.end());
    by_key_[key] = entry;
    entries_[id] = entry;
    ++per_network_[network_of(key)];
    return id;
}

void UdpFlowTable::touch(Id id, double now, bool from_service) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Order::iterator entry = found->second;
    entry->last_datagram = now;
    entry->answered = entry->answered || from_service;
    // splice moves the node itself, so the iterators held in by_key_ and entries_ stay valid. An
    // unknown id is ignored, and answered stays set once set.
    order_.splice(order_.end(), order_, entry);
}

void UdpFlowTable::remove(Id id) {
    auto found = entries_.find(id);
    if (found != entries_.end()) erase(found->second);
}

void UdpFlowTable::erase(Order::iterator entry) {
    FlowKey network = network_of(entry->key);
    auto counted = per_network_.find(network);
    // A count that reaches zero is removed, so per_network_ holds only networks that have flows.
    if (counted != per_network_.end() && --counted->second == 0) per_network_.erase(counted);
    by_key_.erase(entry->key);
    entries_.erase(entry->id);
    // Last, because the map erasures above still read the entry.
    order_.erase(entry);
}

std::vector<UdpFlowTable::Id> UdpFlowTable::take_expired(double now) {
    std::vector<Id> expired;
    double shortest = std::min(idle_.unanswered, idle_.answered);
    // Idlest first: past the first flow that is not idle for the shorter time, none is.
    for (auto entry = order_.begin(); entry != order_.end() && now - entry->last_datagram >= shortest;) {
        double allowed = entry->answered ? idle_.answered : idle_.unanswered;
        // Taken before erase, which invalidates entry.
        auto next = std::next(entry);
        if (now - entry->last_datagram >= allowed) {
            expired.push_back(entry->id);
            erase(entry);
        }
        entry = next;
    }
    return expired;
}

std::vector<UdpFlowTable::Id> UdpFlowTable::take_bridge(int bridge_port) {
    std::vector<Id> taken;
    // The whole list is scanned because the order says nothing about bridge ports.
    for (auto entry = order_.begin(); entry != order_.end();) {
        auto next = std::next(entry);
        if (entry->key.bridge_port == bridge_port) {
            taken.push_back(entry->id);
            erase(entry);
        }
        entry = next;
    }
    return taken;
}

}  // namespace tarvex
