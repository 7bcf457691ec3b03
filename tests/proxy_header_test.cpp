// The PROXY protocol header, byte for byte: the protocol's own longest TCP6 line, its v2
// layout (signature, 0x21, 0x21, length 36, addresses, ports), and the shortest text of
// the addresses in a v1 line.

#include "server/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

#include "common/os/net.h"

namespace tarvex {
namespace {

std::array<std::uint8_t, 16> octets(const std::string& text) {
    return net::numeric_address(net::Family::ipv6, text, 0).ipv6_octets();
}

const std::string all_ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

TEST(ProxyHeader, VersionOneIsTheProtocolsLine) {
    // The protocol's example of the longest TCP6 line: 104 bytes.
    ProxyEnds longest{octets(all_ones), 65535, octets(all_ones), 65535};
    std::string line = proxy_header(ProxyVersion::v1, longest);
    EXPECT_EQ(line, "PROXY TCP6 " + all_ones + " " + all_ones + " 65535 65535\r\n");
    EXPECT_EQ(line.size(), 104u);
    EXPECT_EQ(proxy_header(ProxyVersion::v1, {octets("2001:db8::1"), 56324, octets("2001:db8::2"), 443}),
              "PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n");
}

TEST(ProxyHeader, VersionTwoIsSignatureFamilyLengthAddressesPorts) {
    ProxyEnds ends{octets("2001:db8::1"), 56324, octets("fd00::2"), 443};
    std::string header = proxy_header(ProxyVersion::v2, ends);
    const unsigned char expected[] = {
        0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,                 // signature
        0x21,                                                                                   // version 2, PROXY
        0x21,                                                                                   // TCP over IPv6
        0x00, 0x24,                                                                             // 36 bytes follow
        0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0x01,  // source
        0xfd, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0x02,  // destination
        0xdc, 0x04,                                                                             // 56324
        0x01, 0xbb,                                                                             // 443
    };
    EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(header.size(), 52u);
}

TEST(ProxyHeader, AddressTextIsTheShortestForm) {
    struct Case {
        const char* address;
        const char* text;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // the first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                           // the longest run
        {"FE80::ABCD", "fe80::abcd"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case& c : cases) EXPECT_EQ(ipv6_text(octets(c.address)), c.text) << c.address;
}

}  // namespace
}  // namespace tarvex
