// Windows: the two netstat listings, read as the listing format prescribes.

#include "server/port_scan.h"

namespace tarvex {

ListeningPorts get_listening_ports() {
    ListingPorts ipv4 = ports_from_listing(get_output("netstat -a -n -p tcp"), is_ipv4_listener_line);
    ListingPorts ipv6 = ports_from_listing(get_output("netstat -a -n -p tcpv6"), is_ipv6_listener_line);
    return {std::move(ipv4.ports), std::move(ipv6.ports), std::move(ipv4.reach)};
}

// Each scan starts two command shells and netstat walks every connection of the host.
PortScanner system_port_scanner() {
    return {get_listening_ports, 60.0};
}

}  // namespace tarvex
