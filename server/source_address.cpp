#include "server/source_address.h"

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {

namespace {

constexpr std::uint32_t first_source = 0x7F010000;                     // 127.1.0.0
constexpr std::uint32_t source_count = 0x7FFFFFFE - first_source + 1;  // up to 127.255.255.254
constexpr std::size_t network_bytes = 13;

// A fixed hash, not a keyed one: the mapping must be the same after a restart and on
// an operator's other machine (tarvexserver --source-address), with no key to keep.
// FNV-1a spreads the bytes over 64 bits; the finaliser (MurmurHash3's fmix64) mixes
// every input bit into the low bits, which the reduction below keeps.
std::uint64_t network_hash(const Ipv6Octets& client) noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < network_bytes; ++i) {
        hash ^= client[i];
        hash *= 1099511628211ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

bool is_ipv6_loopback(const Ipv6Octets& client) noexcept {
    for (std::size_t i = 0; i + 1 < client.size(); ++i) {
        if (client[i] != 0) return false;
    }
    return client[15] == 1;
}

}  // namespace

Ipv4Octets loopback_source_for(const Ipv6Octets& client) noexcept {
    if (is_ipv6_loopback(client)) return {127, 0, 0, 1};
    std::uint32_t host = (std::uint32_t{client[13]} << 16) | (std::uint32_t{client[14]} << 8) | client[15];
    std::uint32_t start = static_cast<std::uint32_t>(network_hash(client) % source_count);
    std::uint32_t address = first_source + (start + host) % source_count;
    return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::string ipv4_text(const Ipv4Octets& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::optional<std::string> source_address_text(const std::string& client) {
    std::string address = client;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    address = address.substr(0, address.find('%'));
    try {
        return ipv4_text(loopback_source_for(net::numeric_address(net::Family::ipv6, address, 0).ipv6_octets()));
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

}  // namespace tarvex
