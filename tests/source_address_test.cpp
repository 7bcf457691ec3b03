// The IPv4 loopback source address that stands for a bridged IPv6 client: ::1 keeps
// 127.0.0.1, every other client gets an address of its own outside 127.0.0.0/16, the
// same one in every run.

#include "server/source_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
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
    // The zone of a link-local address names an interface of the server's, not the client
    // (interface 1, loopback, is there on every host).
    EXPECT_EQ(source_address_text("fe80::216:3eff:fe12:3456%1"), "127.217.182.155");
    EXPECT_EQ(source_address_text("::1"), "127.0.0.1");
    for (const char* text : {"", "127.0.0.1", "fd00::1:", "[fd00::1", "fd00::g", "fd00::1]:80", "localhost"}) {
        EXPECT_EQ(source_address_text(text), std::nullopt) << text;
    }
}

// Text an operator may give --source-address, and why what cannot be a bridged client
// is refused.
TEST(SourceAddress, ClientTextThatTheBridgeCannotSeeIsRefusedWithItsReason) {
    struct Case {
        const char* text;
        const char* refusal;  // empty: read
    };
    const Case cases[] = {
        {"fd00::1", ""},
        {"[fd00::1]", ""},
        {"fe80::1%1", ""},
        {"[fe80::1%1]", ""},
        {"fe80::1%x]", "unbalanced brackets"},
        {"[fd00::1", "unbalanced brackets"},
        {"fd00::1]", "unbalanced brackets"},
        {"[[fd00::1]]", "unbalanced brackets"},
        {"fd00::1]:80", "unbalanced brackets"},
        {"::1%", "a '%' with no zone after it"},
        {"[::1%]", "a '%' with no zone after it"},
        {"2001:db8::1%nosuch", "zone nosuch is no interface of this host"},
        {"fe80::1%4000000000", "zone 4000000000 is no interface of this host"},
        {"::ffff:192.0.2.1", "an IPv4-mapped address, which never comes through an IPv6-only bridge"},
        {"[::ffff:127.0.0.1]", "an IPv4-mapped address, which never comes through an IPv6-only bridge"},
        {"127.0.0.1", "not an IPv6 address"},
        {"", "not an IPv6 address"},
        {"fd00::g", "not an IPv6 address"},
        {"%1", "not an IPv6 address"},
    };
    for (const Case& c : cases) {
        ClientAddress read = read_client_address(c.text);
        EXPECT_EQ(read.refusal, c.refusal) << c.text;
        if (read.refusal.empty()) {
            EXPECT_EQ(read.octets,
                      octets(std::string(c.text).find("fd00") != std::string::npos ? "fd00::1" : "fe80::1"))
                << c.text;
        }
    }
}

Ipv4Prefix prefix(const char* text) {
    std::optional<Ipv4Prefix> read = parse_ipv4_prefix(text);
    EXPECT_TRUE(read) << text;
    return read.value_or(Ipv4Prefix{});
}

TEST(SourcePool, PrefixAsOperatorsWriteIt) {
    EXPECT_EQ(parse_ipv4_prefix("240.0.0.0/4"), (Ipv4Prefix{{240, 0, 0, 0}, 4}));
    EXPECT_EQ(parse_ipv4_prefix("198.18.0.0/15"), (Ipv4Prefix{{198, 18, 0, 0}, 15}));
    EXPECT_EQ(parse_ipv4_prefix("192.0.2.7/32"), (Ipv4Prefix{{192, 0, 2, 7}, 32}));
    EXPECT_EQ(prefix_text(prefix("198.18.0.0/15")), "198.18.0.0/15");
    for (const char* text : {"", "240.0.0.0", "240.0.0.0/", "240.0.0/4", "240.0.0.0.0/4", "240.0.0.0/33", "256.0.0.0/8",
                             "240.0.0.1/4", "198.19.0.0/15", "240.0.0.0/04", "240.00.0.0/4", "240.0.0.0/+4",
                             " 240.0.0.0/4", "240.0.0.0/4 ", "-1.0.0.0/8", "240.0.0.0/4/4"}) {
        EXPECT_EQ(parse_ipv4_prefix(text), std::nullopt) << text;
    }
}

TEST(SourcePool, OnlyPrefixesOutsideEveryRangeOfThisHostOrItsNetworksArePools) {
    struct Case {
        const char* pool;
        const char* refusal;  // empty: a pool
    };
    const Case cases[] = {
        {"240.0.0.0/4", ""},
        {"198.18.0.0/15", ""},
        {"192.0.2.0/24", ""},
        {"255.255.255.254/31", ""},
        {"0.0.0.0/0", "it overlaps 0.0.0.0/8, \"this network\""},
        {"128.0.0.0/1", "it overlaps 169.254.0.0/16, link-local"},
        {"127.1.0.0/16", "it overlaps 127.0.0.0/8, loopback"},
        {"10.200.0.0/16", "it overlaps 10.0.0.0/8, a private range"},
        {"172.0.0.0/8", "it overlaps 172.16.0.0/12, a private range"},
        {"192.168.7.0/24", "it overlaps 192.168.0.0/16, a private range"},
        {"100.100.0.0/16", "it overlaps 100.64.0.0/10, the carrier-grade NAT range"},
        {"169.254.169.254/32", "it overlaps 169.254.0.0/16, link-local"},
        {"224.0.0.0/3", "it overlaps 224.0.0.0/4, multicast"},
        {"255.255.255.255/32", "it holds only the broadcast address 255.255.255.255"},
    };
    for (const Case& c : cases) EXPECT_EQ(pool_refusal(prefix(c.pool)), c.refusal) << c.pool;
}

// The pool's mapping, like the loopback one, is what operators put in their rules and
// bans: a change here must be deliberate.
TEST(SourcePool, MappingIsFixed) {
    struct Case {
        const char* client;
        const char* pool;
        const char* source;
    };
    const Case cases[] = {
        {"::1", "240.0.0.0/4", "127.0.0.1"},
        {"fd00::1", "240.0.0.0/4", "240.64.70.90"},
        {"fd00::2", "240.0.0.0/4", "240.64.70.90"},
        {"fd00:0:0:1::1", "240.0.0.0/4", "240.64.70.91"},
        {"fd00:0:0:1:ffff:ffff:ffff:ffff", "240.0.0.0/4", "240.64.70.91"},
        {"2001:db8::1", "240.0.0.0/4", "247.75.43.155"},
        {"fd00::1", "198.18.0.0/15", "198.19.47.51"},
        {"fd00::1", "192.0.2.7/32", "192.0.2.7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ipv4_text(SourceMapping::from_pool(prefix(c.pool)).source_for(octets(c.client))), c.source)
            << c.client << " in " << c.pool;
    }
}

TEST(SourcePool, OneAddressPerSlash64AndTheSlash64sOfASiteInOrder) {
    // Every address of one /64 shares its source; the 65,536 /64s of one /48 each have
    // their own, in the order of their subnet numbers, wrapping round the pool.
    const Ipv4Prefix pool = default_source_pool;
    const std::uint32_t base = 0xF0000000;
    const std::uint32_t count = 0x0FFFFFFF;  // all of 240.0.0.0/4 but 255.255.255.255
    Ipv6Octets client = octets("2001:db8:5::");
    std::uint32_t first = value_of(pool_source_for(client, pool));
    for (std::uint32_t subnet = 0; subnet < 65536; ++subnet) {
        client[6] = static_cast<std::uint8_t>(subnet >> 8);
        client[7] = static_cast<std::uint8_t>(subnet);
        for (std::uint8_t host : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xFF}}) {
            client[8] = host;
            client[15] = host;
            std::uint32_t source = value_of(pool_source_for(client, pool));
            ASSERT_GE(source, base);
            ASSERT_LT(source, 0xFFFFFFFFu);
            ASSERT_EQ((source - base + count - (first - base)) % count, subnet);
        }
    }
}

TEST(SourcePool, EverySiteByteTakesPartAndSitesCollideOnlyAsRandomDrawsDo) {
    Ipv6Octets client = octets("2001:db8:77::1");
    Ipv4Octets source = pool_source_for(client, default_source_pool);
    for (std::size_t bit = 0; bit < 6 * 8; ++bit) {
        Ipv6Octets changed = client;
        changed[bit / 8] = static_cast<std::uint8_t>(changed[bit / 8] ^ (1u << (bit % 8)));
        EXPECT_NE(pool_source_for(changed, default_source_pool), source) << "bit " << bit;
    }
    // 65,536 sites 2001:db8:N::/48 in 198.18.0.0/15 (2^17 addresses): about
    // 2^32 / 2 / 2^17 = 16,384 pairs share an address when the draws are random.
    const Ipv4Prefix small = prefix("198.18.0.0/15");
    std::unordered_map<std::uint32_t, int> seen;
    long shared = 0;
    for_each_variant("2001:db8::1", 4, 65536, [&](const Ipv6Octets& site) {
        Ipv4Octets drawn = pool_source_for(site, small);
        EXPECT_TRUE(prefix_contains(small, drawn)) << ipv4_text(drawn);
        shared += seen[value_of(drawn)]++;
    });
    EXPECT_GT(shared, 14000);
    EXPECT_LT(shared, 19000);
}

TEST(SourcePool, ThePoolLeavesOutTheLimitedBroadcastAddress) {
    const Ipv4Prefix top = prefix("255.255.255.254/31");
    std::set<std::string> drawn;
    for_each_variant("2001:db8::1", 6, 64,
                     [&](const Ipv6Octets& client) { drawn.insert(ipv4_text(pool_source_for(client, top))); });
    EXPECT_EQ(drawn, (std::set<std::string>{"255.255.255.254"}));
}

}  // namespace
}  // namespace tarvex
