#pragma once

// Which IPv4 loopback address a bridged IPv6 client's connections come from. The
// service on 127.0.0.1 sees each client as an address of its own in 127.0.0.0/8, never
// as 127.0.0.1, the address that services trust as "this host" — except a client from
// ::1, which is this host. Pure and portable: the same client address gives the same
// source address on every system, in every run, in every version that keeps this
// mapping (tests pin it).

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

// "127.83.20.7".
std::string ipv4_text(const Ipv4Octets& address);

// The source address for a client address as an operator writes it ("fd00::1", also
// "[fd00::1]" or "fe80::1%eth0": the zone does not take part), as text; nullopt for
// text that is not an IPv6 address. What tarvexserver --source-address prints.
std::optional<std::string> source_address_text(const std::string& client);

}  // namespace tarvex
