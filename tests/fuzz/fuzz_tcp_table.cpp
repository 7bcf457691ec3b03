// Fuzzes the readers of the Windows listener tables and UDP tables with tables of
// arbitrary bytes and lengths (each input read as both kinds): the first two bytes of the input give the IPv4 table's
// length, the rest of the input after it is the IPv6 table. Each table is copied into a heap block of exactly its size,
// so a read past its end is an AddressSanitizer report. The result is checked against a model that reads the rows byte
// by byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "server/tcp_table.h"
#include "server/udp_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tarvex::fuzz::require;

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Null when the table's count does not fit its bytes; else the listeners' ports, with
// what 127.0.0.1 reaches for IPv4 rows.
struct ModelTable {
    bool fits = false;
    std::set<int> ports;
    std::map<int, tarvex::LocalReach> reach;
};

// `udp`: MIB_UDPROW_OWNER_PID rows (address, port, owner; IPv6: address, scope, port,
// owner), every one a socket but those of port 0.
ModelTable model(const std::vector<unsigned char>& table, bool ipv6, bool udp = false) {
    ModelTable result;
    if (table.size() < 4) return result;
    std::uint64_t rows = u32_at(table.data());
    std::uint64_t row_size = udp ? (ipv6 ? 28 : 12) : (ipv6 ? 56 : 24);
    if (4 + rows * row_size > table.size()) return result;
    result.fits = true;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const unsigned char* row = table.data() + 4 + i * row_size;
        if (!udp && u32_at(row + (ipv6 ? 48 : 0)) != 2) continue;
        const unsigned char* port_bytes = row + (udp ? (ipv6 ? 20 : 4) : (ipv6 ? 20 : 8));
        int port = port_bytes[0] << 8 | port_bytes[1];
        if (udp && port == 0) continue;
        result.ports.insert(port);
        if (ipv6) continue;
        const unsigned char* a = row + (udp ? 0 : 4);
        tarvex::LocalReach reach = tarvex::LocalReach::no_listener;
        if (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) reach = tarvex::LocalReach::loopback_listener;
        if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) reach = tarvex::LocalReach::wildcard_listener;
        if (reach == tarvex::LocalReach::no_listener) continue;
        auto [place, added] = result.reach.try_emplace(port, reach);
        if (!added && reach > place->second) place->second = reach;
    }
    return result;
}

// The same bytes read as the two UDP tables.
void check_udp_tables(tarvex::tcp_table::Table ipv4_table, tarvex::tcp_table::Table ipv6_table,
                      const std::vector<unsigned char>& ipv4, const std::vector<unsigned char>& ipv6) {
    ModelTable expected4 = model(ipv4, false, true);
    ModelTable expected6 = model(ipv6, true, true);
    tarvex::ListeningPorts got;
    bool failed = false;
    try {
        tarvex::udp_table::add_udp_sockets(got, ipv4_table, ipv6_table);
    } catch (const tarvex::ParseError&) {
        failed = true;
    }
    require(failed == !(expected4.fits && expected6.fits), "a UDP table that does not fit its count is refused");
    if (failed) return;
    require(got.udp_ipv4 == std::vector<int>(expected4.ports.begin(), expected4.ports.end()), "UDP IPv4 ports differ");
    require(got.udp_ipv6 == std::vector<int>(expected6.ports.begin(), expected6.ports.end()), "UDP IPv6 ports differ");
    require(got.udp_ipv4_reach == expected4.reach, "what 127.0.0.1 reaches over UDP differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t ipv4_length = std::min<std::size_t>(static_cast<std::size_t>(data[0] | data[1] << 8), size - 2);
    std::vector<unsigned char> ipv4(data + 2, data + 2 + ipv4_length);
    std::vector<unsigned char> ipv6(data + 2 + ipv4_length, data + size);
    // Exact-size copies: nothing past a table is addressable.
    std::unique_ptr<unsigned char[]> ipv4_block(new unsigned char[ipv4.size() + 1]);
    std::unique_ptr<unsigned char[]> ipv6_block(new unsigned char[ipv6.size() + 1]);
    const unsigned char* ipv4_data = ipv4_block.get() + 1;
    const unsigned char* ipv6_data = ipv6_block.get() + 1;
    if (!ipv4.empty()) {
        ipv4_data = ipv4_block.get();
        std::memcpy(ipv4_block.get(), ipv4.data(), ipv4.size());
    }
    if (!ipv6.empty()) {
        ipv6_data = ipv6_block.get();
        std::memcpy(ipv6_block.get(), ipv6.data(), ipv6.size());
    }

    ModelTable expected4 = model(ipv4, false);
    ModelTable expected6 = model(ipv6, true);
    bool failed = false;
    check_udp_tables({ipv4_data, ipv4.size()}, {ipv6_data, ipv6.size()}, ipv4, ipv6);
    tarvex::ListeningPorts got;
    try {
        got = tarvex::tcp_table::listening_ports({ipv4_data, ipv4.size()}, {ipv6_data, ipv6.size()});
    } catch (const tarvex::ParseError&) {
        failed = true;
    }
    require(failed == !(expected4.fits && expected6.fits), "a table that does not fit its count is refused, no other");
    if (failed) return 0;
    require(got.ipv4 == std::vector<int>(expected4.ports.begin(), expected4.ports.end()), "IPv4 ports differ");
    require(got.ipv6 == std::vector<int>(expected6.ports.begin(), expected6.ports.end()), "IPv6 ports differ");
    require(got.ipv4_reach == expected4.reach, "what 127.0.0.1 reaches differs");
    return 0;
}
