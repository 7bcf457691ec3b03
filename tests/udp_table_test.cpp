// The Windows UDP tables (GetExtendedUdpTable's UDP_TABLE_OWNER_PID tables) read into
// ports, on tables built here byte for byte as the system fills them.

#include "server/udp_table.h"

#include <gtest/gtest.h>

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

constexpr std::uint32_t ipv4_dword(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | b << 8 | c << 16 | d << 24;
}
// dwLocalPort: htons(port) in the low 16 bits, and whatever the system left above.
constexpr std::uint32_t port_dword(int port, std::uint32_t upper = 0) {
    // 7777 is 0x1E61; swapping its bytes gives 0x611E (24862) in the low half, and an upper of
    // 0xBEEF makes the DWORD 0xBEEF611E.
    auto p = static_cast<std::uint32_t>(port);
    return ((p & 0xFF) << 8 | p >> 8) | upper << 16;
}

// UDP rows carry no state, so only the address and port are written; the owner bytes keep the
// filler.
struct Ipv4Row {
    std::uint32_t address;
    std::uint32_t port;
};
// The scope id is not written either, so a reader must not take the filler there for the port.
struct Ipv6Row {
    std::array<unsigned char, 16> address;
    std::uint32_t port;
};

void put_dword(std::vector<unsigned char>& table, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) table[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// The count, the rows (owners and scope ids filled with noise), then `spare` bytes.
std::vector<unsigned char> ipv4_table(const std::vector<Ipv4Row>& rows, std::size_t spare = 0) {
    // The count header shares tcp_table's rows_offset; the 0xA5 filler makes every unwritten byte
    // nonzero noise, so reading from a wrong offset gives a wrong port rather than zero.
    std::vector<unsigned char> table(tcp_table::rows_offset + rows.size() * udp_table::ipv4_row_size + spare, 0xA5);
    // The count is the real row total here; the parse-error test overwrites it afterwards.
    put_dword(table, 0, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t row = tcp_table::rows_offset + i * udp_table::ipv4_row_size;
        put_dword(table, row + udp_table::ipv4_address_offset, rows[i].address);
        put_dword(table, row + udp_table::ipv4_port_offset, rows[i].port);
    }
    return table;
}

std::vector<unsigned char> ipv6_table(const std::vector<Ipv6Row>& rows, std::size_t spare = 0) {
    std::vector<unsigned char> table(tcp_table::rows_offset + rows.size() * udp_table::ipv6_row_size + spare, 0xA5);
    put_dword(table, 0, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t row = tcp_table::rows_offset + i * udp_table::ipv6_row_size;
        // The address is copied byte for byte, in network order, not as a DWORD.
        std::memcpy(&table[row + udp_table::ipv6_address_offset], rows[i].address.data(), 16);
        put_dword(table, row + udp_table::ipv6_port_offset, rows[i].port);
    }
    return table;
}

struct UdpTableCase {
    const char* name;
    std::vector<Ipv4Row> ipv4_rows;
    std::vector<Ipv6Row> ipv6_rows;
    // The expected ports, each listed once and in ascending order (258 before 7777 though the rows
    // give 7777 first).
    std::vector<int> ipv4;
    std::vector<int> ipv6;
    std::map<int, LocalReach> reach;
};

void PrintTo(const UdpTableCase& c, std::ostream* out) {
    *out << c.name;
}

class UdpTables : public testing::TestWithParam<UdpTableCase> {};

TEST_P(UdpTables, GiveThePortsAndWhat127001Reaches) {
    const UdpTableCase& c = GetParam();
    // Each case is read twice, once with the buffers exactly the tables' size and once with 29
    // bytes after the rows, which must not be taken for rows.
    for (std::size_t spare : {std::size_t{0}, std::size_t{29}}) {
        SCOPED_TRACE("spare bytes " + std::to_string(spare));
        ListeningPorts ports;
        ports.ipv4 = {80};  // the TCP lists are left as they are
        std::vector<unsigned char> ipv4 = ipv4_table(c.ipv4_rows, spare);
        std::vector<unsigned char> ipv6 = ipv6_table(c.ipv6_rows, spare);
        // add_udp_sockets fills the UDP lists of `ports` in place.
        udp_table::add_udp_sockets(ports, {ipv4.data(), ipv4.size()}, {ipv6.data(), ipv6.size()});
        EXPECT_EQ(ports.udp_ipv4, c.ipv4);
        EXPECT_EQ(ports.udp_ipv6, c.ipv6);
        EXPECT_EQ(ports.udp_ipv4_reach, c.reach);
        EXPECT_EQ(ports.ipv4, std::vector<int>{80});
    }
}

constexpr std::array<unsigned char, 16> any6{};
constexpr std::array<unsigned char, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::uint32_t any4 = ipv4_dword(0, 0, 0, 0);
const std::uint32_t loopback4 = ipv4_dword(127, 0, 0, 1);

INSTANTIATE_TEST_SUITE_P(
    BuiltAsTheSystemFillsThem, UdpTables,
    testing::Values(UdpTableCase{"no_sockets", {}, {}, {}, {}, {}},
                    // Read the wrong way round, 7777 would be 24862 and 258 would be 513.
                    UdpTableCase{"ports_in_network_byte_order",
                                 {{any4, port_dword(7777, 0xBEEF)}, {any4, port_dword(258)}},
                                 {{any6, port_dword(27015, 0x1234)}},
                                 {258, 7777},
                                 {27015},
                                 {{258, LocalReach::wildcard_listener}, {7777, LocalReach::wildcard_listener}}},
                    UdpTableCase{"loopback_over_all_addresses_and_other_addresses_reach_none",
                                 {{any4, port_dword(53)},
                                  {loopback4, port_dword(53)},
                                  {ipv4_dword(127, 0, 0, 2), port_dword(54)},
                                  {ipv4_dword(192, 0, 2, 1), port_dword(55)},
                                  {any4, port_dword(53)}},
                                 {{loopback6, port_dword(53)}, {loopback6, port_dword(53)}},
                                 {53, 54, 55},
                                 {53},
                                 {{53, LocalReach::loopback_listener}}},
                    // A socket not bound to a port yet has none to offer.
                    UdpTableCase{
                        "port_zero_is_left_out", {{any4, port_dword(0)}}, {{any6, port_dword(0)}}, {}, {}, {}}));

TEST(UdpTables, ATableShorterThanItsCountIsAParseError) {
    std::vector<unsigned char> ipv4 = ipv4_table({{any4, port_dword(53)}, {any4, port_dword(54)}});
    std::vector<unsigned char> ipv6 = ipv6_table({});
    // One `ports` serves every call, since only the throw is checked, not what it holds
    // afterwards.
    ListeningPorts ports;
    // Two rows are counted but the span ends one byte before the second row does.
    EXPECT_THROW(udp_table::add_udp_sockets(ports, {ipv4.data(), ipv4.size() - 1}, {ipv6.data(), ipv6.size()}),
                 ParseError);
    // Three bytes cannot even hold the four-byte count.
    EXPECT_THROW(udp_table::add_udp_sockets(ports, {ipv4.data(), ipv4.size()}, {ipv6.data(), 3}), ParseError);
    // The table holds one real row; its count is then raised to 0xFFFFFFFF.
    std::vector<unsigned char> claims_more = ipv6_table({{any6, port_dword(53)}});
    put_dword(claims_more, 0, 0xFFFFFFFF);  // a count that would overflow a product
    EXPECT_THROW(
        udp_table::add_udp_sockets(ports, {ipv4.data(), ipv4.size()}, {claims_more.data(), claims_more.size()}),
        ParseError);
}

}  // namespace
}  // namespace tarvex
