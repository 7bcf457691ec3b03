#pragma once

// Which IPv4 address a bridged IPv6 client's connections come from. A client from ::1
// is this host and comes from 127.0.0.1; every other client comes from an address of its
// own that no trust rule takes for this host: on Linux one of a source pool outside
// loopback, the private ranges and every address of the host (240.0.0.0/4 unless the
// operator names another); where no pool can be had, one of 127.0.0.0/8, or 127.0.0.1
// itself where loopback has no other address (SourceMapping). Pure and portable: the same
// client address gives the same source address on every system, in every run, in every
// version that keeps these mappings (tests pin them).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

using Ipv6Octets = std::array<std::uint8_t, 16>;
using Ipv4Octets = std::array<std::uint8_t, 4>;

// 127.0.0.1 for ::1. Any other client address maps into 127.1.0.0-127.255.255.254, so
// never into 127.0.0.0/16 (127.0.0.1, or 127.0.1.1 where Debian names the host) and
// never onto 127.255.255.255, the loopback broadcast address:
//   - the first 13 bytes (the client's /104) are hashed (FNV-1a 64, then a 64-bit
//     finaliser) to a starting place among the 16,711,679 addresses of that range;
//   - the last 3 bytes are added to it, wrapping round the range.
// So addresses of one /104 (a LAN numbered from ::1 up, say) get different source
// addresses, in the order of their last bytes (only two whose last 3 bytes differ by
// exactly 16,711,679 share one); addresses of different /104s collide only as two
// random draws from the range do, about one pair in 16.7 million.
Ipv4Octets loopback_source_for(const Ipv6Octets& client) noexcept;

// An IPv4 network: its first address and its prefix length (0-32).
struct Ipv4Prefix {
    Ipv4Octets address{};
    int length = 32;
    friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// 240.0.0.0/4, the range IANA reserves and never assigns: no host of any network has
// an address there, Linux binds it like any unicast range once it has a local route,
// and no rule that trusts loopback, a private range or this host's own addresses
// includes it. Its 28 bits keep clients apart (see pool_source_for).
inline constexpr Ipv4Prefix default_source_pool{{240, 0, 0, 0}, 4};

// "240.0.0.0/4" as the operator writes it: four decimal numbers of 0-255, '/', a length
// of 0-32, no bits set beyond the length. nullopt for anything else.
std::optional<Ipv4Prefix> parse_ipv4_prefix(const std::string& text);
std::string prefix_text(const Ipv4Prefix& prefix);
bool prefix_contains(const Ipv4Prefix& prefix, const Ipv4Octets& address) noexcept;
bool prefixes_overlap(const Ipv4Prefix& a, const Ipv4Prefix& b) noexcept;

// Why `pool` cannot be a source pool, whatever the host: it overlaps a range that some
// rule takes for this host or its networks (0.0.0.0/8, loopback, the private ranges,
// 100.64.0.0/10, link-local, multicast), or it holds no address but the limited
// broadcast 255.255.255.255. Empty when it can.
std::string pool_refusal(const Ipv4Prefix& pool);

// One address of `pool` (which pool_refusal accepts) for a client other than ::1. What
// one client is, is its /64, the subscriber of IPv6 practice: the addresses of one /64
// (which its holder may pick and change at will) share one source address, so that a ban
// or a rate limit of that address holds against all of them, and no client can pick an
// address of its /64 to come from another client's source address.
//   - the first 6 bytes (the /48 of a site) are hashed as loopback_source_for hashes its
//     13 to a starting place among the pool's addresses (all of it, but
//     255.255.255.255);
//   - the subnet number, bytes 6-7, is added to it, wrapping round the pool.
// So the /64s of one /48 get different addresses (in a pool of 2^16 or more), and
// clients of different /48s collide as two random draws from the pool do: one pair in
// 268 million in 240.0.0.0/4.
Ipv4Octets pool_source_for(const Ipv6Octets& client, const Ipv4Prefix& pool) noexcept;

// Where bridged clients come from, as decided at start.
class SourceMapping {
   public:
    enum class Kind {
        pool,            // ::1 from 127.0.0.1, others from pool_source_for
        loopback_range,  // ::1 from 127.0.0.1, others from loopback_source_for
        this_host,       // every client from 127.0.0.1
    };
    static SourceMapping from_pool(const Ipv4Prefix& pool) noexcept { return {Kind::pool, pool}; }
    static SourceMapping loopback_range() noexcept { return {Kind::loopback_range, {}}; }
    static SourceMapping this_host() noexcept { return {Kind::this_host, {}}; }

    Kind kind() const noexcept { return kind_; }
    const Ipv4Prefix& pool() const noexcept { return pool_; }
    Ipv4Octets source_for(const Ipv6Octets& client) const noexcept;
    // "240.0.0.0/4", "127.1.0.0-127.255.255.254" or "127.0.0.1".
    std::string range_text() const;

   private:
    SourceMapping(Kind kind, const Ipv4Prefix& pool) noexcept : kind_(kind), pool_(pool) {}
    Kind kind_;
    Ipv4Prefix pool_;
};

// "127.83.20.7".
std::string ipv4_text(const Ipv4Octets& address);

// A client address as an operator writes it: "fd00::1", "[fd00::1]", or "fe80::1%eth0"
// (the zone must name an interface of this host; it does not take part in the mapping).
// `refusal` says why the text was refused (and octets is then all zeros): unbalanced
// brackets, a '%' with no zone, a zone this host does not know, an IPv4-mapped address
// (which never comes through an IPv6-only bridge), text that is no IPv6 address.
struct ClientAddress {
    Ipv6Octets octets{};
    std::string refusal;
};
ClientAddress read_client_address(const std::string& text);

// The source address for a client address as read_client_address reads it, as text;
// nullopt for text it refuses. What tarvexserver --source-address prints.
std::optional<std::string> source_address_text(const std::string& client,
                                               const SourceMapping& mapping = SourceMapping::loopback_range());

}  // namespace tarvex
