// The IPv4 loopback source address that stands for a bridged IPv6 client: ::1 keeps
// 127.0.0.1, every other client gets an address of its own outside 127.0.0.0/16, the
// same one in every run.

#include "server/source_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/os/net.h"

namespace tarvex {
namespace {

Ipv6Octets octets(const std::string& text) {
    return net::numeric_address(net::Family::ipv6, text, 0).ipv6_octets();
}

std::uint32_t value_of(const Ipv4Octets& address) {
    return (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) | (std::uint32_t{address[2]} << 8) |
           address[3];
}

// 127.1.0.0-127.255.255.254: loopback, outside 127.0.0.0/16, not the broadcast address.
bool in_source_range(const Ipv4Octets& address) {
    std::uint32_t value = value_of(address);
    return value >= 0x7F010000 && value <= 0x7FFFFFFE;
}

// Distinct addresses that vary where `byte` and the next byte lie, all else as in base.
template <typename Each>
void for_each_variant(const std::string& base, std::size_t byte, int count, Each each) {
    Ipv6Octets client = octets(base);
    for (int i = 0; i < count; ++i) {
        client[byte] = static_cast<std::uint8_t>(i >> 8);
        client[byte + 1] = static_cast<std::uint8_t>(i);
        each(client);
    }
}

TEST(SourceAddress, OnlyIpv6LoopbackKeeps127001) {
    EXPECT_EQ(loopback_source_for(octets("::1")), (Ipv4Octets{127, 0, 0, 1}));
    // Addresses that look like "this host" in some way are clients like any other: an
    // IPv4-mapped loopback, the unspecified address, the host's own addresses.
    for (const char* client : {"::ffff:127.0.0.1", "::", "::2", "::1:0:0:1", "1::1", "fe80::1", "fd00::1",
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        Ipv4Octets source = loopback_source_for(octets(client));
        EXPECT_TRUE(in_source_range(source)) << client << " -> " << ipv4_text(source);
    }
}

// The mapping is part of what operators rely on: the addresses a service has logged or
// put in its rules must stand for the same clients after an upgrade. A change here
// changes every client's address and must be deliberate.
TEST(SourceAddress, MappingIsFixed) {
    struct Case {
        const char* client;
        const char* source;
    };
    const Case cases[] = {
        {"::1", "127.0.0.1"},
        {"fd00::1", "127.219.59.61"},
        {"fd00::2", "127.219.59.62"},
        {"2001:db8::1", "127.157.236.68"},
        {"fe80::216:3eff:fe12:3456", "127.217.182.155"},
        {"::ffff:127.0.0.1", "127.69.154.217"},
        {"::", "127.148.187.12"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "127.162.172.181"},
    };
    for (const Case& c : cases) EXPECT_EQ(ipv4_text(loopback_source_for(octets(c.client))), c.source) << c.client;
}

TEST(SourceAddress, ClientsOfOneNetworkGetConsecutiveAddresses) {
    // All 2^16 values of bytes 14-15 within one /104: each client its own address, in
    // order, wrapping from 127.255.255.254 to 127.1.0.0.
    std::uint32_t first = value_of(loopback_source_for(octets("2001:db8:1:2:3:4:5600::")));
    constexpr std::uint32_t count = 0x7FFFFFFE - 0x7F010000 + 1;
    std::uint32_t expected_offset = 0;
    for_each_variant("2001:db8:1:2:3:4:5600::", 14, 65536, [&](const Ipv6Octets& client) {
        Ipv4Octets source = loopback_source_for(client);
        ASSERT_TRUE(in_source_range(source)) << ipv4_text(source);
        std::uint32_t offset = (value_of(source) - first + count) % count;
        ASSERT_EQ(offset, expected_offset) << ipv4_text(source);
        ++expected_offset;
    });
}

TEST(SourceAddress, EveryNetworkByteTakesPart) {
    // One bit changed anywhere in the first 13 bytes gives another address (a mapping
    // that ignored a byte would give clients of different networks one address).
    for (const char* base : {"2001:db8::1", "fd12:3456:789a:1::42", "fe80::216:3eff:fe12:3456"}) {
        Ipv6Octets client = octets(base);
        Ipv4Octets source = loopback_source_for(client);
        for (std::size_t bit = 0; bit < 13 * 8; ++bit) {
            Ipv6Octets changed = client;
            changed[bit / 8] = static_cast<std::uint8_t>(changed[bit / 8] ^ (1u << (bit % 8)));
            EXPECT_NE(loopback_source_for(changed), source) << base << ", bit " << bit;
        }
    }
}

TEST(SourceAddress, DifferentNetworksCollideOnlyAsRandomDrawsDo) {
    // 65,536 networks that differ in one 16-bit field, the hosts' last bytes alike
    // (sites numbered 2001:db8:N::1; hosts whose interface ids differ above their last
    // 3 bytes): 2^32 / 2 / 16.7 M, about 128 pairs of them, share an address when the
    // draws are random. A hash that keeps structure (a sum of the bytes, say) shares
    // far more.
    for (std::size_t byte : {4u, 10u}) {
        std::unordered_map<std::uint32_t, int> seen;
        long shared = 0;
        for_each_variant("2001:db8::1", byte, 65536, [&](const Ipv6Octets& client) {
            Ipv4Octets source = loopback_source_for(client);
            EXPECT_TRUE(in_source_range(source));
            shared += seen[value_of(source)]++;
        });
        EXPECT_LT(shared, 200) << "varying bytes " << byte << "-" << byte + 1;
    }
}

TEST(SourceAddress, TextAsOperatorsWriteIt) {
    EXPECT_EQ(source_address_text("fd00::1"), "127.219.59.61");
    EXPECT_EQ(source_address_text("[fd00::1]"), "127.219.59.61");
    EXPECT_EQ(source_address_text("FD00:0:0::1"), "127.219.59.61");
    // The zone of a link-local address names an interface of the server's, not the client.
    EXPECT_EQ(source_address_text("fe80::216:3eff:fe12:3456%eth0"), "127.217.182.155");
    EXPECT_EQ(source_address_text("::1"), "127.0.0.1");
    for (const char* text : {"", "127.0.0.1", "fd00::1:", "[fd00::1", "fd00::g", "fd00::1]:80", "localhost"}) {
        EXPECT_EQ(source_address_text(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace tarvex
