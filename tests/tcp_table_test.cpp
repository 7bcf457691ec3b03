// The Windows listener tables (GetExtendedTcpTable's TCP_TABLE_OWNER_PID_LISTENER
// tables) read into ports, on tables built here byte for byte as the system fills them.
// The choice between the tables and the netstat listings: port_scan_test.cpp.

#include "server/tcp_table.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "common/os/windows_api.h"
// After the socket headers, which it needs.
#include <iphlpapi.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/port_scan.h"

namespace tarvex {
namespace {

constexpr LocalReach loopback = LocalReach::loopback_listener;
constexpr LocalReach wildcard = LocalReach::wildcard_listener;

// MIB_TCP_STATE values.
constexpr std::uint32_t closed_state = 1;
constexpr std::uint32_t listen_state = 2;
constexpr std::uint32_t established_state = 5;
constexpr std::uint32_t time_wait_state = 11;

// What a Windows program reads from a row's DWORDs. An IPv4 address in network byte
// order read as a little-endian DWORD: 127.0.0.1 is 0x0100007F (what inet_addr gives).
constexpr std::uint32_t ipv4_dword(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | b << 8 | c << 16 | d << 24;
}
// dwLocalPort: htons(port) in the low 16 bits (8080 = 0x1F90 reads as 0x901F), and
// whatever the system left in the upper ones.
constexpr std::uint32_t port_dword(int port, std::uint32_t upper = 0) {
    auto p = static_cast<std::uint32_t>(port);
    return ((p & 0xFF) << 8 | p >> 8) | upper << 16;
}

struct Ipv4Row {
    std::uint32_t state;
    std::uint32_t address;  // ipv4_dword
    std::uint32_t port;     // port_dword
};

struct Ipv6Row {
    std::array<unsigned char, 16> address;
    std::uint32_t scope_id;
    std::uint32_t port;  // port_dword
    std::uint32_t state;
};

constexpr std::array<unsigned char, 16> any6{};
constexpr std::array<unsigned char, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<unsigned char, 16> link_local6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void put_dword(std::vector<unsigned char>& table, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) table[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// A table as the system fills it: the count, the rows (remote ends and owners filled
// with noise, as connections would have them), then `spare` bytes of the buffer left
// over.
std::vector<unsigned char> ipv4_table(const std::vector<Ipv4Row>& rows, std::size_t spare = 0) {
    std::vector<unsigned char> table(tcp_table::rows_offset + rows.size() * tcp_table::ipv4_row_size + spare, 0xA5);
    put_dword(table, 0, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t row = tcp_table::rows_offset + i * tcp_table::ipv4_row_size;
        put_dword(table, row + tcp_table::ipv4_state_offset, rows[i].state);
        put_dword(table, row + tcp_table::ipv4_address_offset, rows[i].address);
        put_dword(table, row + tcp_table::ipv4_port_offset, rows[i].port);
    }
    return table;
}

std::vector<unsigned char> ipv6_table(const std::vector<Ipv6Row>& rows, std::size_t spare = 0) {
    std::vector<unsigned char> table(tcp_table::rows_offset + rows.size() * tcp_table::ipv6_row_size + spare, 0xA5);
    put_dword(table, 0, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t row = tcp_table::rows_offset + i * tcp_table::ipv6_row_size;
        std::memcpy(&table[row + tcp_table::ipv6_address_offset], rows[i].address.data(), 16);
        put_dword(table, row + tcp_table::ipv6_scope_id_offset, rows[i].scope_id);
        put_dword(table, row + tcp_table::ipv6_port_offset, rows[i].port);
        put_dword(table, row + tcp_table::ipv6_state_offset, rows[i].state);
    }
    return table;
}

ListeningPorts read_tables(const std::vector<unsigned char>& ipv4, const std::vector<unsigned char>& ipv6) {
    return tcp_table::listening_ports({ipv4.data(), ipv4.size()}, {ipv6.data(), ipv6.size()});
}

struct TableCase {
    const char* name;
    std::vector<Ipv4Row> ipv4_rows;
    std::vector<Ipv6Row> ipv6_rows;
    ListeningPorts expected;
};

void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.name;
}

class ListenerTables : public testing::TestWithParam<TableCase> {};

TEST_P(ListenerTables, GiveThePortsAndWhat127001Reaches) {
    const TableCase& c = GetParam();
    EXPECT_EQ(read_tables(ipv4_table(c.ipv4_rows), ipv6_table(c.ipv6_rows)), c.expected);
    // The buffer is larger than the table when the table shrank between the calls:
    // what lies past the last row is no row.
    EXPECT_EQ(read_tables(ipv4_table(c.ipv4_rows, 3 * tcp_table::ipv4_row_size + 5),
                          ipv6_table(c.ipv6_rows, 2 * tcp_table::ipv6_row_size + 3)),
              c.expected)
        << "with spare bytes after the rows";
}

const std::uint32_t any4 = ipv4_dword(0, 0, 0, 0);
const std::uint32_t loopback4 = ipv4_dword(127, 0, 0, 1);

INSTANTIATE_TEST_SUITE_P(
    BuiltAsTheSystemFillsThem, ListenerTables,
    testing::Values(
        TableCase{"no_listeners", {}, {}, {{}, {}, {}}},
        // Read with its bytes the wrong way round, 8080 would be 36895 and 258 would be 513.
        TableCase{
            "ports_in_network_byte_order",
            {{listen_state, any4, port_dword(8080)},
             {listen_state, any4, port_dword(258)},
             {listen_state, any4, port_dword(65535)},
             {listen_state, any4, port_dword(1)}},
            {{any6, 0, port_dword(258), listen_state}},
            {{1, 258, 8080, 65535}, {258}, {{1, wildcard}, {258, wildcard}, {8080, wildcard}, {65535, wildcard}}}},
        TableCase{"upper_half_of_the_port_dword_ignored",
                  {{listen_state, any4, port_dword(80, 0xBEEF)}},
                  {{any6, 0, port_dword(443, 0xFFFF), listen_state}},
                  {{80}, {443}, {{80, wildcard}}}},
        // 1.0.0.127 is 127.0.0.1 with its bytes the wrong way round; 127.0.0.2 and an
        // interface address are not what 127.0.0.1 reaches.
        TableCase{"what_127_0_0_1_reaches",
                  {{listen_state, any4, port_dword(80)},
                   {listen_state, loopback4, port_dword(80)},
                   {listen_state, loopback4, port_dword(81)},
                   {listen_state, any4, port_dword(81)},
                   {listen_state, loopback4, port_dword(82)},
                   {listen_state, ipv4_dword(1, 0, 0, 127), port_dword(83)},
                   {listen_state, ipv4_dword(127, 0, 0, 2), port_dword(84)},
                   {listen_state, ipv4_dword(192, 0, 2, 1), port_dword(85)},
                   {listen_state, ipv4_dword(192, 0, 2, 1), port_dword(86)},
                   {listen_state, any4, port_dword(86)}},
                  {},
                  {{80, 81, 82, 83, 84, 85, 86}, {}, {{80, loopback}, {81, loopback}, {82, loopback}, {86, wildcard}}}},
        // Connections and closing sockets are no listeners, in either table.
        TableCase{"states_other_than_listen_left_out",
                  {{established_state, loopback4, port_dword(5000)},
                   {time_wait_state, any4, port_dword(5001)},
                   {closed_state, any4, port_dword(5002)},
                   {listen_state, any4, port_dword(5003)}},
                  {{loopback6, 0, port_dword(6000), established_state},
                   {any6, 0, port_dword(6001), time_wait_state},
                   {any6, 0, port_dword(6002), listen_state}},
                  {{5003}, {6002}, {{5003, wildcard}}}},
        // A link-local listener carries its interface's scope id, which must not be
        // taken for its port; [::], [::1] and a dual-stack [::] count alike, once each.
        TableCase{"ipv6_listeners_with_scope_ids",
                  {{listen_state, any4, port_dword(139)}},
                  {{link_local6, 7, port_dword(139), listen_state},
                   {link_local6, 0x00010000, port_dword(140), listen_state},
                   {any6, 0, port_dword(9003), listen_state},
                   {loopback6, 0, port_dword(9005), listen_state},
                   {loopback6, 0, port_dword(9003), listen_state}},
                  {{139}, {139, 140, 9003, 9005}, {{139, wildcard}}}}),
    [](const testing::TestParamInfo<TableCase>& param_info) { return std::string(param_info.param.name); });

TEST(ListenerTables, CountBeyondTheBufferFailsTheScan) {
    std::vector<unsigned char> ipv4 = ipv4_table({{listen_state, any4, port_dword(80)}});
    std::vector<unsigned char> ipv6 = ipv6_table({{any6, 0, port_dword(80), listen_state}});
    std::vector<unsigned char> ipv4_short = ipv4;
    put_dword(ipv4_short, 0, 2);
    EXPECT_THROW(read_tables(ipv4_short, ipv6), ParseError);
    std::vector<unsigned char> ipv6_short = ipv6;
    ipv6_short.pop_back();
    EXPECT_THROW(read_tables(ipv4, ipv6_short), ParseError);
    // A count too large for any buffer must not wrap around in the size check.
    put_dword(ipv4_short, 0, 0xFFFFFFFF);
    EXPECT_THROW(read_tables(ipv4_short, ipv6), ParseError);
    EXPECT_THROW(read_tables({0, 0, 0}, ipv6), ParseError) << "no room for the count";
}

#ifdef _WIN32
// The same reading on the system's own structures, filled as the system fills them.
TEST(ListenerTables, ReadTheSystemsOwnStructures) {
    std::vector<unsigned char> ipv4(sizeof(MIB_TCPTABLE_OWNER_PID) + sizeof(MIB_TCPROW_OWNER_PID));
    auto* table4 = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(ipv4.data());
    table4->dwNumEntries = 2;
    table4->table[0] = {MIB_TCP_STATE_LISTEN, ::inet_addr("127.0.0.1"), ::htons(8080), 0, 0, 4};
    table4->table[1] = {MIB_TCP_STATE_LISTEN, ::inet_addr("0.0.0.0"), ::htons(9001), 0, 0, 8};
    std::vector<unsigned char> ipv6(sizeof(MIB_TCP6TABLE_OWNER_PID));
    auto* table6 = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(ipv6.data());
    table6->dwNumEntries = 1;
    table6->table[0] = {};
    table6->table[0].ucLocalAddr[15] = 1;
    table6->table[0].dwLocalScopeId = 3;
    table6->table[0].dwLocalPort = ::htons(9005);
    table6->table[0].dwState = MIB_TCP_STATE_LISTEN;
    EXPECT_EQ(read_tables(ipv4, ipv6), (ListeningPorts{{8080, 9001}, {9005}, {{8080, loopback}, {9001, wildcard}}}));
}
#endif

}  // namespace
}  // namespace tarvex
