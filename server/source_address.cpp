#include "server/source_address.h"

#include <charconv>

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {

namespace {

constexpr std::uint32_t first_source = 0x7F010000;                     // 127.1.0.0
// 0x7FFFFFFE - 0x7F010000 + 1 = 16,711,679 addresses.
constexpr std::uint32_t source_count = 0x7FFFFFFE - first_source + 1;  // up to 127.255.255.254
constexpr std::size_t network_bytes = 13;
constexpr std::size_t site_bytes = 6;  // a /48
constexpr std::uint32_t limited_broadcast = 0xFFFFFFFF;

// A fixed hash, not a keyed one: the mapping must be the same after a restart and on
// an operator's other machine (tarvexserver --source-address), with no key to keep.
// FNV-1a spreads the bytes over 64 bits; the finaliser (MurmurHash3's fmix64) mixes
// every input bit into the low bits, which the reduction below keeps.
std::uint64_t prefix_hash(const Ipv6Octets& client, std::size_t bytes) noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < bytes; ++i) {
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
    // Checks bytes 0-14 for zero, since ::1 is fifteen zero bytes followed by a 1.
    for (std::size_t i = 0; i + 1 < client.size(); ++i) {
        if (client[i] != 0) return false;
    }
    return client[15] == 1;
}

bool is_ipv4_mapped(const Ipv6Octets& client) noexcept {
    // The ::ffff:a.b.c.d form: ten zero bytes, then 0xFF 0xFF, then the IPv4 address.
    for (std::size_t i = 0; i < 10; ++i) {
        if (client[i] != 0) return false;
    }
    return client[10] == 0xFF && client[11] == 0xFF;
}

std::uint32_t value_of(const Ipv4Octets& address) noexcept {
    return (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) | (std::uint32_t{address[2]} << 8) |
           address[3];
}

Ipv4Octets octets_of(std::uint32_t address) noexcept {
    return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::uint32_t mask_of(int length) noexcept {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For example,
    // length 4 gives 0xF0000000.
    return length <= 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

// The addresses of a pool that clients may come from: all but the limited broadcast.
std::uint64_t usable_count(const Ipv4Prefix& pool) noexcept {
    std::uint64_t size = std::uint64_t{1} << (32 - pool.length);
    return prefix_contains(pool, octets_of(limited_broadcast)) ? size - 1 : size;
}

// Ranges that some rule takes for this host or for its own networks.
struct Reserved {
    Ipv4Prefix prefix;
    const char* name;
};
constexpr Reserved reserved_ranges[] = {
    {{{0, 0, 0, 0}, 8}, "\"this network\""},
    {{{10, 0, 0, 0}, 8}, "a private range"},
    {{{100, 64, 0, 0}, 10}, "the carrier-grade NAT range"},
    {{{127, 0, 0, 0}, 8}, "loopback"},
    {{{169, 254, 0, 0}, 16}, "link-local"},
    {{{172, 16, 0, 0}, 12}, "a private range"},
    {{{192, 168, 0, 0}, 16}, "a private range"},
    {{{224, 0, 0, 0}, 4}, "multicast"},
};

bool read_decimal(const std::string& text, std::size_t& at, std::size_t end, unsigned limit, unsigned& value) {
    const char* first = text.data() + at;
    const char* last = text.data() + end;
    // Refuses an empty field, a leading non-digit and leading zeros such as "010", which
    // from_chars would accept.
    if (first == last || *first < '0' || *first > '9' || (last - first > 1 && *first == '0')) return false;
    auto [stop, error] = std::from_chars(first, last, value);
    // stop != last rejects trailing characters such as "1a"; a value too large for unsigned yields
    // an error code.
    if (error != std::errc() || stop != last || value > limit) return false;
    at = end;
    return true;
}

}  // namespace

Ipv4Octets loopback_source_for(const Ipv6Octets& client) noexcept {
    if (is_ipv6_loopback(client)) return {127, 0, 0, 1};
    // The last 3 bytes range up to 16,777,215, more than source_count, so the sum below wraps. For
    // example, start 16,711,000 and host 1,000 give 16,712,000 % 16,711,679 = 321, which is
    // 127.1.1.65.
    std::uint32_t host = (std::uint32_t{client[13]} << 16) | (std::uint32_t{client[14]} << 8) | client[15];
    std::uint32_t start = static_cast<std::uint32_t>(prefix_hash(client, network_bytes) % source_count);
    // start + host stays below twice 16.8 million, so the uint32 sum cannot overflow.
    return octets_of(first_source + (start + host) % source_count);
}

std::optional<Ipv4Prefix> parse_ipv4_prefix(const std::string& text) {
    Ipv4Prefix prefix;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = text.find(part < 3 ? '.' : '/', at);
        if (end == std::string::npos) return std::nullopt;
        unsigned value = 0;
        if (!read_decimal(text, at, end, 255, value)) return std::nullopt;
        prefix.address[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
        ++at;
    }
    unsigned length = 0;
    if (!read_decimal(text, at, text.size(), 32, length)) return std::nullopt;
    prefix.length = static_cast<int>(length);
    if ((value_of(prefix.address) & ~mask_of(prefix.length)) != 0) return std::nullopt;
    return prefix;
}

std::string prefix_text(const Ipv4Prefix& prefix) {
    return ipv4_text(prefix.address) + "/" + std::to_string(prefix.length);
}

bool prefix_contains(const Ipv4Prefix& prefix, const Ipv4Octets& address) noexcept {
    std::uint32_t mask = mask_of(prefix.length);
    return (value_of(address) & mask) == (value_of(prefix.address) & mask);
}

bool prefixes_overlap(const Ipv4Prefix& a, const Ipv4Prefix& b) noexcept {
    // Two prefixes overlap exactly when they agree on the bits of the shorter one.
    std::uint32_t mask = mask_of(std::min(a.length, b.length));
    return (value_of(a.address) & mask) == (value_of(b.address) & mask);
}

std::string pool_refusal(const Ipv4Prefix& pool) {
    for (const Reserved& range : reserved_ranges) {
        if (prefixes_overlap(pool, range.prefix)) {
            // The first matching entry in table order names the refusal.
            return "it overlaps " + prefix_text(range.prefix) + ", " + range.name;
        }
    }
    if (usable_count(pool) == 0) return "it holds only the broadcast address 255.255.255.255";
    return {};
}

Ipv4Octets pool_source_for(const Ipv6Octets& client, const Ipv4Prefix& pool) noexcept {
    std::uint64_t count = usable_count(pool);
    std::uint64_t subnet = (std::uint64_t{client[6]} << 8) | client[7];
    // count must be nonzero, which pool_refusal ensures. A single-address pool always yields
    // pool.address.
    std::uint64_t start = prefix_hash(client, site_bytes) % count;
    return octets_of(value_of(pool.address) + static_cast<std::uint32_t>((start + subnet) % count));
}

Ipv4Octets SourceMapping::source_for(const Ipv6Octets& client) const noexcept {
    if (kind_ == Kind::this_host || is_ipv6_loopback(client)) return {127, 0, 0, 1};
    if (kind_ == Kind::pool) return pool_source_for(client, pool_);
    return loopback_source_for(client);
}

std::string SourceMapping::range_text() const {
    switch (kind_) {
        case Kind::pool: return prefix_text(pool_);
        case Kind::loopback_range:
            return ipv4_text(octets_of(first_source)) + "-" + ipv4_text(octets_of(first_source + source_count - 1));
        case Kind::this_host: break;
    }
    return "127.0.0.1";
}

std::string ipv4_text(const Ipv4Octets& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

ClientAddress read_client_address(const std::string& text) {
    std::string address = text;
    // Strips only one outer pair; any bracket left over, as in "[fd00::1" or "[[fd00::1]]", is
    // refused below.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    if (address.find_first_of("[]") != std::string::npos) return {{}, "unbalanced brackets"};
    std::size_t zone = address.find('%');
    if (zone != std::string::npos && zone + 1 == address.size()) return {{}, "a '%' with no zone after it"};
    Ipv6Octets octets;
    try {
        // The octets come from the text without its zone; substr(0, npos) takes the whole text
        // when there is none.
        octets = net::numeric_address(net::Family::ipv6, address.substr(0, zone), 0).ipv6_octets();
    } catch (const SystemError&) {
        return {{}, "not an IPv6 address"};
    }
    if (zone != std::string::npos) {
        std::string zone_text = address.substr(zone + 1);
        try {
            // Reparses with the zone so the platform resolves it to a scope id, which must name an
            // interface of this host.
            net::Address zoned = net::numeric_address(net::Family::ipv6, address, 0);
            if (!net::has_interface(zoned.scope_id())) throw SystemError("no such interface");
        } catch (const SystemError&) {
            return {{}, "zone " + zone_text + " is no interface of this host"};
        }
    }
    if (is_ipv4_mapped(octets)) return {{}, "an IPv4-mapped address, which never comes through an IPv6-only bridge"};
    return {octets, {}};
}

std::optional<std::string> source_address_text(const std::string& client, const SourceMapping& mapping) {
    ClientAddress read = read_client_address(client);
    // The reason for a refusal is dropped here; callers that need it call read_client_address
    // themselves.
    if (!read.refusal.empty()) return std::nullopt;
    return ipv4_text(mapping.source_for(read.octets));
}

}  // namespace tarvex
