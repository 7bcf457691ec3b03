/*
 * Walks the IPv4 table row by row, keeping each nonzero port in an ordered set and passing the
 * reach of the row's address to add_reach, then walks the IPv6 table for its ports alone. The sets
 * end sorted and free of duplicates, and assign replaces whatever the two lists held before.
 */
#include "server/udp_table.h"

#include <set>

namespace tarvex::udp_table {

void add_udp_sockets(ListeningPorts& ports, tcp_table::Table ipv4, tcp_table::Table ipv6) {
    std::set<int> ipv4_ports;
    std::size_t ipv4_rows = tcp_table::row_count(ipv4, ipv4_row_size, "IPv4 UDP");
    for (std::size_t i = 0; i < ipv4_rows; ++i) {
        const unsigned char* row = ipv4.data + tcp_table::rows_offset + i * ipv4_row_size;
        int port = tcp_table::network_order_port(row + ipv4_port_offset);
        // A socket not bound to a port yet has none to offer.
        if (port == 0) continue;
        ipv4_ports.insert(port);
        add_reach(ports.udp_ipv4_reach, port, tcp_table::reach_of_ipv4_address(row + ipv4_address_offset));
    }
    std::set<int> ipv6_ports;
    std::size_t ipv6_rows = tcp_table::row_count(ipv6, ipv6_row_size, "IPv6 UDP");
    for (std::size_t i = 0; i < ipv6_rows; ++i) {
        int port =
            tcp_table::network_order_port(ipv6.data + tcp_table::rows_offset + i * ipv6_row_size + ipv6_port_offset);
        // IPv6 rows feed no reach map, and their address is never read.
        if (port != 0) ipv6_ports.insert(port);
    }
    ports.udp_ipv4.assign(ipv4_ports.begin(), ipv4_ports.end());
    ports.udp_ipv6.assign(ipv6_ports.begin(), ipv6_ports.end());
}

}  // namespace tarvex::udp_table
