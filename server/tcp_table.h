#pragma once

// Reading the listener tables that Windows fills for GetExtendedTcpTable (classes
// TCP_TABLE_OWNER_PID_LISTENER: MIB_TCPTABLE_OWNER_PID for IPv4, MIB_TCP6TABLE_OWNER_PID
// for IPv6), apart from the call that fetches them, so that the reading is tested on
// every OS with tables built as the system builds them.
//
// A table is a DWORD count of rows, then the rows. Every DWORD is little-endian, as on
// every Windows machine. Addresses and ports are in network byte order: an IPv4 address
// is the DWORD whose bytes are the address's bytes in order; a port is the low 16 bits
// of its DWORD, high byte first, and the upper 16 bits may hold anything.

#include <cstddef>
#include <cstdint>

#include "server/port_scan.h"

namespace tarvex::tcp_table {

// Where the first row starts, and each row's size and fields (byte offsets in the row).
constexpr std::size_t rows_offset = 4;

constexpr std::size_t ipv4_row_size = 24;  // MIB_TCPROW_OWNER_PID
constexpr std::size_t ipv4_state_offset = 0;
constexpr std::size_t ipv4_address_offset = 4;
constexpr std::size_t ipv4_port_offset = 8;

constexpr std::size_t ipv6_row_size = 56;  // MIB_TCP6ROW_OWNER_PID
constexpr std::size_t ipv6_address_offset = 0;
constexpr std::size_t ipv6_scope_id_offset = 16;
constexpr std::size_t ipv6_port_offset = 20;
constexpr std::size_t ipv6_state_offset = 48;

// MIB_TCP_STATE_LISTEN; the listener class lists nothing else, but a row in any other
// state is no listener and is left out all the same.
constexpr unsigned listen_state = 2;

struct Table {
    const unsigned char* data;
    std::size_t length;  // the bytes the buffer holds, of which the table may use fewer
};

// The fields every one of these tables shares, read as the layout above says; the UDP
// tables (udp_table.h) have the same frame.
std::uint32_t little_endian_dword(const unsigned char* bytes);
// The low 16 bits of the DWORD, which come first in memory, high byte first.
int network_order_port(const unsigned char* bytes);
// What 127.0.0.1 reaches through a socket bound to this IPv4 address.
LocalReach reach_of_ipv4_address(const unsigned char* address);
// The rows of `table`, each `row_size` bytes, checked against the buffer's length;
// `name` ("IPv4 TCP") names the table in the ParseError.
std::size_t row_count(Table table, std::size_t row_size, const char* name);

// The ports of both tables: distinct and ascending for each family, with what 127.0.0.1
// reaches for the IPv4 ones (a listener on 127.0.0.1 over one on 0.0.0.0; one on any
// other address reaches none). Throws ParseError when a table is shorter than its count
// of rows says.
ListeningPorts listening_ports(Table ipv4, Table ipv6);

}  // namespace tarvex::tcp_table
