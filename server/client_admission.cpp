/*
 * Decides, for each accepted client, whether to serve it. The client is first checked against the
 * allowed prefixes, and ::1 always passes. It is then counted against its network's limit of
 * connections at once, under a lock shared by every caller. An admitted, counted connection gets a
 * hold whose deleter takes its count back and drops the network's entry at zero. Refusal records
 * are limited to one a second, and the refusals not written are counted into the next record.
 */
#include "server/client_admission.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"

namespace tarvex {

namespace {

constexpr double refusal_record_seconds = 1.0;

bool is_loopback(const std::array<std::uint8_t, 16>& address) noexcept {
    // True only for ::1: bytes 0 to 14 are zero and byte 15 is 1.
    return std::all_of(address.begin(), address.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
           address[15] == 1;
}

bool is_link_local(const std::array<std::uint8_t, 16>& address) noexcept {
    // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

}  // namespace

ClientAdmission::ClientAdmission(std::vector<Ipv6Prefix> allowed, int max_per_network, bool count_loopback)
    : allowed_(std::move(allowed)),
      max_per_network_(max_per_network),
      count_loopback_(count_loopback),
      counts_(std::make_shared<Counts>()) {}

ClientAdmission::ClientAdmission(const BridgeSettings& settings, long long descriptor_limit)
    : ClientAdmission(settings.allowed, settings.max_per_network.value_or(default_max_per_network(descriptor_limit)),
                      settings.max_per_network.has_value()) {}

bool ClientAdmission::allowed(const std::array<std::uint8_t, 16>& client) const noexcept {
    if (allowed_.empty() || is_loopback(client)) return true;
    return std::any_of(allowed_.begin(), allowed_.end(),
                       [&client](const Ipv6Prefix& prefix) { return prefix.contains(client); });
}

ClientAdmission::Decision ClientAdmission::admit(const std::array<std::uint8_t, 16>& client, std::uint32_t scope_id) {
    if (!allowed(client)) return {Verdict::outside_allowed, nullptr};
    bool loopback = is_loopback(client);
    // This host's own programs, under the default: they can spend its descriptors on
    // their own anyway, and the black-box tests of exhaustion come from ::1.
    if (loopback && !count_loopback_) return {Verdict::admitted, nullptr};
    Network network{client, 0};
    if (loopback || is_link_local(client)) {
        network.scope_id = scope_id;
    } else {
        // Zeroing the low 8 bytes keys the count by /64, so 2001:db8::5 and 2001:db8::9 share one
        // count.
        std::fill(network.octets.begin() + 8, network.octets.end(), std::uint8_t{0});
    }
    {
        std::lock_guard<std::mutex> lock(counts_->mutex);
        int& count = counts_->by_network[network];
        if (count >= max_per_network_) {
            // operator[] inserted a zero entry; a limit of 0 or less would leave it behind, so it
            // is erased and only networks with live connections stay in the map.
            if (count == 0) counts_->by_network.erase(network);
            return {Verdict::network_full, nullptr};
        }
        ++count;
    }
    // The hold owns no object of its own: its deleter gives the connection back to its network.
    std::shared_ptr<Counts> counts = counts_;
    // The lambda holds the shared_ptr, so Counts stays alive for as long as any hold does.
    ConnectionHold hold(counts.get(), [counts, network](void*) {
        std::lock_guard<std::mutex> lock(counts->mutex);
        auto found = counts->by_network.find(network);
        if (found != counts->by_network.end() && --found->second <= 0) counts->by_network.erase(found);
    });
    return {Verdict::admitted, std::move(hold)};
}

void RefusalRecords::refused(const char* text, const std::string& client, int port, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With last_written_ starting at -1e9, the first refusal is always written. Refusals at 10.0,
    // 10.4, 10.7 and 11.2 write records at 10.0 (with 0 unwritten) and at 11.2 (with 2 unwritten).
    if (now - last_written_ < refusal_record_seconds) {
        ++unwritten_;
        return;
    }
    log::info(log::fill(text, {client, std::to_string(port), std::to_string(unwritten_)}));
    last_written_ = now;
    unwritten_ = 0;
}

}  // namespace tarvex
