// Windows: the listeners come from the system's TCP tables, asked for listeners only
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_LISTENER), and the UDP sockets from its UDP
// tables (GetExtendedUdpTable, UDP_TABLE_OWNER_PID): one call per table, no shell, no
// locale. Where the tables cannot be read, the two netstat listings are read instead.

#include "common/os/windows_api.h"
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/port_scan.h"
#include "server/tcp_table.h"
#include "server/udp_table.h"

namespace tarvex {

namespace {

// The portable reader's layout is the system's.
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == tcp_table::rows_offset);
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == tcp_table::ipv4_row_size);
static_assert(offsetof(MIB_TCPROW_OWNER_PID, dwState) == tcp_table::ipv4_state_offset);
static_assert(offsetof(MIB_TCPROW_OWNER_PID, dwLocalAddr) == tcp_table::ipv4_address_offset);
static_assert(offsetof(MIB_TCPROW_OWNER_PID, dwLocalPort) == tcp_table::ipv4_port_offset);
static_assert(offsetof(MIB_TCP6TABLE_OWNER_PID, table) == tcp_table::rows_offset);
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == tcp_table::ipv6_row_size);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, ucLocalAddr) == tcp_table::ipv6_address_offset);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalScopeId) == tcp_table::ipv6_scope_id_offset);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalPort) == tcp_table::ipv6_port_offset);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == tcp_table::ipv6_state_offset);
static_assert(MIB_TCP_STATE_LISTEN == tcp_table::listen_state);
static_assert(offsetof(MIB_UDPTABLE_OWNER_PID, table) == tcp_table::rows_offset);
static_assert(sizeof(MIB_UDPROW_OWNER_PID) == udp_table::ipv4_row_size);
static_assert(offsetof(MIB_UDPROW_OWNER_PID, dwLocalAddr) == udp_table::ipv4_address_offset);
static_assert(offsetof(MIB_UDPROW_OWNER_PID, dwLocalPort) == udp_table::ipv4_port_offset);
static_assert(offsetof(MIB_UDP6TABLE_OWNER_PID, table) == tcp_table::rows_offset);
static_assert(sizeof(MIB_UDP6ROW_OWNER_PID) == udp_table::ipv6_row_size);
static_assert(offsetof(MIB_UDP6ROW_OWNER_PID, ucLocalAddr) == udp_table::ipv6_address_offset);
static_assert(offsetof(MIB_UDP6ROW_OWNER_PID, dwLocalPort) == udp_table::ipv6_port_offset);

// Room for a few hundred listeners, so that a scan is one call per family.
constexpr DWORD first_buffer_size = 16 * 1024;
// A table that outgrows its buffer this often, each time with room to spare, is not
// settling: the scan fails rather than chase it.
constexpr int most_calls = 8;

// One table, in a buffer large enough for it. The size the system asks for is that of
// the table when asked; listeners opened before the next call need more, so the call is
// repeated, each time with a quarter more room than the last answer asked for (and
// never less than a quarter more than the last call had).
template <typename Call>
std::vector<unsigned char> growing_table(const Call& call, const char* what) {
    std::vector<unsigned char> buffer(first_buffer_size);
    for (int calls = 0; calls < most_calls; ++calls) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD status = call(buffer.data(), &size);
        if (status == NO_ERROR) return buffer;
        if (status != ERROR_INSUFFICIENT_BUFFER) throw SystemError(what, static_cast<int>(status));
        std::size_t asked = size;
        buffer.resize(std::max(asked + asked / 4, buffer.size() + buffer.size() / 4));
    }
    throw SystemError(std::string(what) + ": the table kept growing", ERROR_INSUFFICIENT_BUFFER);
}

std::vector<unsigned char> listener_table(ULONG family) {
    return growing_table(
        [family](void* data, DWORD* size) {
            return ::GetExtendedTcpTable(data, size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        },
        family == AF_INET ? "GetExtendedTcpTable IPv4" : "GetExtendedTcpTable IPv6");
}

// Every bound UDP socket of the family (the table knows no connected ones apart).
std::vector<unsigned char> udp_table_of(ULONG family) {
    return growing_table(
        [family](void* data, DWORD* size) {
            return ::GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        },
        family == AF_INET ? "GetExtendedUdpTable IPv4" : "GetExtendedUdpTable IPv6");
}

ListeningPorts netstat_listening_ports() {
    ListingPorts ipv4 = ports_from_listing(get_output("netstat -a -n -p tcp"), is_ipv4_listener_line);
    ListingPorts ipv6 = ports_from_listing(get_output("netstat -a -n -p tcpv6"), is_ipv6_listener_line);
    return {std::move(ipv4.ports), std::move(ipv6.ports), std::move(ipv4.reach)};
}

}  // namespace

// The IPv4 table is read completely before the IPv6 one is asked for, as on Linux.
ListeningPorts get_listening_ports() {
    std::vector<unsigned char> ipv4 = listener_table(AF_INET);
    std::vector<unsigned char> ipv6 = listener_table(AF_INET6);
    ListeningPorts ports = tcp_table::listening_ports({ipv4.data(), ipv4.size()}, {ipv6.data(), ipv6.size()});
    std::vector<unsigned char> udp_ipv4 = udp_table_of(AF_INET);
    std::vector<unsigned char> udp_ipv6 = udp_table_of(AF_INET6);
    udp_table::add_udp_sockets(ports, {udp_ipv4.data(), udp_ipv4.size()}, {udp_ipv6.data(), udp_ipv6.size()});
    ports.ephemeral = udp_table::dynamic_ports;
    return ports;
}

// Not looked for here yet: a running server's bridges show in a plan as IPv6 listeners.
RunningBridges running_server_bridges() {
    return {};
}

// A table call walks the listeners only, in the system's memory: the bridges can follow
// their services every second, as on Linux. The netstat runs (two shells, each walking
// every connection of the host) are left for a host without the tables.
PortScanner system_port_scanner() {
    return scanner_preferring_tables(get_listening_ports, netstat_listening_ports);
}

}  // namespace tarvex
