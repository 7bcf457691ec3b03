#include "server/udp_table.h"

#include <cstdint>
#include <set>
#include <string>

#include "common/error.h"

namespace tarvex::udp_table {

namespace {

std::uint32_t little_endian_dword(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

int network_order_port(const unsigned char* bytes) {
    return bytes[0] << 8 | bytes[1];
}

LocalReach reach_of_ipv4_address(const unsigned char* address) {
    bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    bool loopback = address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    if (loopback) return LocalReach::loopback_listener;
    return any ? LocalReach::wildcard_listener : LocalReach::no_listener;
}

std::size_t row_count(tcp_table::Table table, std::size_t row_size, const char* family) {
    if (table.length < tcp_table::rows_offset) {
        throw ParseError(std::string(family) + " UDP table is shorter than its count");
    }
    std::uint32_t rows = little_endian_dword(table.data);
    if (rows > (table.length - tcp_table::rows_offset) / row_size) {
        throw ParseError(std::string(family) + " UDP table counts " + std::to_string(rows) + " rows, its " +
                         std::to_string(table.length) + " bytes hold fewer");
    }
    return rows;
}

}  // namespace

void add_udp_sockets(ListeningPorts& ports, tcp_table::Table ipv4, tcp_table::Table ipv6) {
    std::set<int> ipv4_ports;
    std::size_t ipv4_rows = row_count(ipv4, ipv4_row_size, "IPv4");
    for (std::size_t i = 0; i < ipv4_rows; ++i) {
        const unsigned char* row = ipv4.data + tcp_table::rows_offset + i * ipv4_row_size;
        int port = network_order_port(row + ipv4_port_offset);
        // A socket not bound to a port yet has none to offer.
        if (port == 0) continue;
        ipv4_ports.insert(port);
        add_reach(ports.udp_ipv4_reach, port, reach_of_ipv4_address(row + ipv4_address_offset));
    }
    std::set<int> ipv6_ports;
    std::size_t ipv6_rows = row_count(ipv6, ipv6_row_size, "IPv6");
    for (std::size_t i = 0; i < ipv6_rows; ++i) {
        int port = network_order_port(ipv6.data + tcp_table::rows_offset + i * ipv6_row_size + ipv6_port_offset);
        if (port != 0) ipv6_ports.insert(port);
    }
    ports.udp_ipv4.assign(ipv4_ports.begin(), ipv4_ports.end());
    ports.udp_ipv6.assign(ipv6_ports.begin(), ipv6_ports.end());
}

}  // namespace tarvex::udp_table
