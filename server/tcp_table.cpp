#include "server/tcp_table.h"

#include <cstdint>
#include <set>
#include <string>

#include "common/error.h"

namespace tarvex::tcp_table {

std::uint32_t little_endian_dword(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

int network_order_port(const unsigned char* bytes) {
    // For example, bytes 0x1F 0x90 give 8080; bytes 2 and 3 of the DWORD are never read.
    return bytes[0] << 8 | bytes[1];
}

LocalReach reach_of_ipv4_address(const unsigned char* address) {
    bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    bool loopback = address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    if (loopback) return LocalReach::loopback_listener;
    return any ? LocalReach::wildcard_listener : LocalReach::no_listener;
}

std::size_t row_count(Table table, std::size_t row_size, const char* name) {
    if (table.length < rows_offset) throw ParseError(std::string(name) + " table is shorter than its count");
    std::uint32_t rows = little_endian_dword(table.data);
    // Dividing the spare length, instead of multiplying the count, keeps a huge count from
    // wrapping. For example, 52 bytes with 24-byte rows allow (52-4)/24 = 2 rows, so a count of 3
    // throws.
    if (rows > (table.length - rows_offset) / row_size) {
        throw ParseError(std::string(name) + " table counts " + std::to_string(rows) + " rows, its " +
                         std::to_string(table.length) + " bytes hold fewer");
    }
    return rows;
}

ListeningPorts listening_ports(Table ipv4, Table ipv6) {
    ListeningPorts result;
    std::set<int> ipv4_ports;
    std::size_t ipv4_rows = row_count(ipv4, ipv4_row_size, "IPv4 TCP");
    for (std::size_t i = 0; i < ipv4_rows; ++i) {
        const unsigned char* row = ipv4.data + rows_offset + i * ipv4_row_size;
        if (little_endian_dword(row + ipv4_state_offset) != listen_state) continue;
        int port = network_order_port(row + ipv4_port_offset);
        ipv4_ports.insert(port);
        add_reach(result.ipv4_reach, port, reach_of_ipv4_address(row + ipv4_address_offset));
    }
    // The scope id only places a link-local listener on its interface: its port is
    // listened on all the same.
    std::set<int> ipv6_ports;
    std::size_t ipv6_rows = row_count(ipv6, ipv6_row_size, "IPv6 TCP");
    for (std::size_t i = 0; i < ipv6_rows; ++i) {
        const unsigned char* row = ipv6.data + rows_offset + i * ipv6_row_size;
        if (little_endian_dword(row + ipv6_state_offset) != listen_state) continue;
        ipv6_ports.insert(network_order_port(row + ipv6_port_offset));
    }
    // The sets make each family's ports distinct and ascending however the table ordered its rows.
    result.ipv4.assign(ipv4_ports.begin(), ipv4_ports.end());
    result.ipv6.assign(ipv6_ports.begin(), ipv6_ports.end());
    return result;
}

}  // namespace tarvex::tcp_table
