#pragma once

// Reading the UDP tables that Windows fills for GetExtendedUdpTable (class
// UDP_TABLE_OWNER_PID: MIB_UDPTABLE_OWNER_PID for IPv4, MIB_UDP6TABLE_OWNER_PID for IPv6),
// apart from the call that fetches them, so that the reading is tested on every OS with
// tables built as the system builds them. The layout's rules are those of the TCP tables
// (tcp_table.h): a DWORD count of rows, then the rows; addresses and ports in network
// byte order, a port in the low 16 bits of its DWORD.
//
// These tables have no remote address: a connected UDP socket (a client) shows like a
// service. Clients mostly take their ports from the dynamic range, which the plan leaves
// out; one bound below it and then connected is listed as a service.

#include <cstddef>

#include "server/port_scan.h"
#include "server/tcp_table.h"

namespace tarvex::udp_table {

constexpr std::size_t ipv4_row_size = 12;  // MIB_UDPROW_OWNER_PID
constexpr std::size_t ipv4_address_offset = 0;
constexpr std::size_t ipv4_port_offset = 4;

constexpr std::size_t ipv6_row_size = 28;  // MIB_UDP6ROW_OWNER_PID
constexpr std::size_t ipv6_address_offset = 0;
constexpr std::size_t ipv6_port_offset = 20;

// Windows' dynamic ports since Vista (IANA's range), where a host has not changed it
// (netsh int ipv4 set dynamicport udp).
inline constexpr PortSpan dynamic_ports{49152, 65535};

// Adds the UDP sockets of both tables to `ports` (udp_ipv4, udp_ipv6, udp_ipv4_reach):
// distinct and ascending, a socket on 127.0.0.1 over one on 0.0.0.0 as for TCP. Throws
// ParseError when a table is shorter than its count of rows says.
void add_udp_sockets(ListeningPorts& ports, tcp_table::Table ipv4, tcp_table::Table ipv6);

}  // namespace tarvex::udp_table
