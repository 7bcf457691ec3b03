/*
 * Builds the PROXY header that precedes a bridged client's bytes: proxy_header picks v1_line, a
 * text line whose addresses come from ipv6_text, or v2_header, which appends the signature, two
 * fixed bytes, the address length, both 16-byte addresses and both ports.
 */
#include "server/proxy_header.h"

#include <cstdio>

namespace tarvex {

namespace {

constexpr char v2_signature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr unsigned char v2_version_and_command = 0x21;  // version 2, PROXY
constexpr unsigned char v2_tcp_over_ipv6 = 0x21;
constexpr std::uint16_t v2_ipv6_addresses_length = 36;

// Writes the low 16 bits, high byte first: 443 gives 0x01 0xBB; higher bits are dropped.
void append_big_endian(std::string& bytes, int value) {
    bytes += static_cast<char>((value >> 8) & 0xFF);
    bytes += static_cast<char>(value & 0xFF);
}

void append_octets(std::string& bytes, const std::array<std::uint8_t, 16>& address) {
    for (std::uint8_t octet : address) bytes += static_cast<char>(octet);
}

std::string v1_line(const ProxyEnds& ends) {
    return "PROXY TCP6 " + ipv6_text(ends.client_address) + " " + ipv6_text(ends.bridge_address) + " " +
           std::to_string(ends.client_port) + " " + std::to_string(ends.bridge_port) + "\r\n";
}

std::string v2_header(const ProxyEnds& ends) {
    // The length form keeps the embedded \0, and the -1 drops the literal's terminating null,
    // leaving the 12 signature bytes.
    std::string bytes(v2_signature, sizeof v2_signature - 1);
    bytes += static_cast<char>(v2_version_and_command);
    bytes += static_cast<char>(v2_tcp_over_ipv6);
    append_big_endian(bytes, v2_ipv6_addresses_length);
    append_octets(bytes, ends.client_address);
    append_octets(bytes, ends.bridge_address);
    append_big_endian(bytes, ends.client_port);
    append_big_endian(bytes, ends.bridge_port);
    return bytes;
}

}  // namespace

std::string ipv6_text(const std::array<std::uint8_t, 16>& address) {
    int groups[8];
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (address[2 * i] << 8) | address[2 * i + 1];
    // The longest run of two or more zero groups, the first of equal ones, becomes "::".
    int best_start = -1, best_length = 1;
    // best_length starting at 1 means a lone zero group is printed as "0", never as "::".
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0) ++i;
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }
    std::string text;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // Skips the rest of the zero run. For 2001:db8:0:0:0:0:0:1 the run starts at group 2
            // with length 5, so i reaches 6 and the loop moves to group 7, giving "2001:db8::1".
            i += best_length - 1;
            continue;
        }
        // No separator at the start or right after "::".
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}

std::string proxy_header(ProxyVersion version, const ProxyEnds& ends) {
    return version == ProxyVersion::v1 ? v1_line(ends) : v2_header(ends);
}

}  // namespace tarvex
