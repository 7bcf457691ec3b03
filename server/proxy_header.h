#pragma once

// The PROXY protocol header that the server sends a service ahead of a bridged client's
// bytes, so that the service sees the real IPv6 client rather than a loopback address:
// TCP over IPv6, source the client, destination the bridge address the client reached.
// Pure and portable: the bytes depend on the addresses and ports alone.
//   v1: one text line, "PROXY TCP6 SOURCE DESTINATION SPORT DPORT\r\n", the addresses in
//       their shortest text (RFC 5952: lower case, the longest run of zero groups as "::").
//   v2: the 12-byte signature \r\n\r\n\0\r\nQUIT\n, 0x21 (version 2, command PROXY),
//       0x21 (TCP over IPv6), the length 36 (big-endian), then the source and destination
//       addresses (16 bytes each) and ports (2 bytes each, big-endian): 52 bytes.

#include <array>
#include <cstdint>
#include <string>

#include "server/server_options.h"

namespace tarvex {

struct ProxyEnds {
    std::array<std::uint8_t, 16> client_address = {};
    int client_port = 0;
    std::array<std::uint8_t, 16> bridge_address = {};
    int bridge_port = 0;
};

std::string proxy_header(ProxyVersion version, const ProxyEnds& ends);

// "2001:db8::1": the shortest text of an IPv6 address (RFC 5952), no zone.
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

}  // namespace tarvex
