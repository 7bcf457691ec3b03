// Which bridged clients are served: the allowed prefixes, and the connections at once
// per client network, counted until each connection's hold goes.

#include "server/client_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/os/net.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

using Verdict = ClientAdmission::Verdict;

std::array<std::uint8_t, 16> octets(const std::string& text) {
    return net::numeric_address(net::Family::ipv6, text, 0).ipv6_octets();
}

Ipv6Prefix prefix(const std::string& text, int length) {
    return {octets(text), length, text};
}

TEST(ClientAdmission, AllowedPrefixesAndLoopbackAlone) {
    ClientAdmission admission({prefix("fd00::", 8), prefix("2001:db8:1::", 48)}, 1000, true);
    struct Case {
        const char* client;
        Verdict verdict;
    };
    const Case cases[] = {
        {"fd00::1", Verdict::admitted},
        {"fdff:ffff::1", Verdict::admitted},
        {"fc00::1", Verdict::outside_allowed},
        {"2001:db8:1:ffff::1", Verdict::admitted},
        {"2001:db8:2::1", Verdict::outside_allowed},
        {"::1", Verdict::admitted},
        {"::2", Verdict::outside_allowed},
        {"fe80::1", Verdict::outside_allowed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(admission.admit(octets(c.client), 0).verdict, c.verdict) << c.client;
    }
    // Without --allow every client is served.
    ClientAdmission everyone({}, 1000, true);
    EXPECT_EQ(everyone.admit(octets("2001:db8:2::1"), 0).verdict, Verdict::admitted);
}

TEST(ClientAdmission, LimitPerSlash64UntilAHoldGoes) {
    ClientAdmission admission({}, 3, true);
    std::vector<ConnectionHold> held;
    // Three addresses of one /64: a fresh address per connection gains nothing.
    for (const char* client : {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff:ffff:ffff:ffff"}) {
        ClientAdmission::Decision decision = admission.admit(octets(client), 0);
        ASSERT_EQ(decision.verdict, Verdict::admitted) << client;
        held.push_back(std::move(decision.hold));
    }
    EXPECT_EQ(admission.admit(octets("2001:db8:0:1::99"), 0).verdict, Verdict::network_full);
    // The next /64 has a count of its own.
    ClientAdmission::Decision other = admission.admit(octets("2001:db8:0:2::1"), 0);
    EXPECT_EQ(other.verdict, Verdict::admitted);
    EXPECT_EQ(admission.networks_counted(), 2u);
    // A hold that goes (its connection closed) makes room for one more, and no more.
    held.pop_back();
    ClientAdmission::Decision again = admission.admit(octets("2001:db8:0:1::99"), 0);
    EXPECT_EQ(again.verdict, Verdict::admitted);
    EXPECT_EQ(admission.admit(octets("2001:db8:0:1::98"), 0).verdict, Verdict::network_full);
    // A network whose connections are all gone is forgotten.
    other.hold.reset();
    EXPECT_EQ(admission.networks_counted(), 1u);
    held.clear();
    again.hold.reset();
    EXPECT_EQ(admission.networks_counted(), 0u);
}

TEST(ClientAdmission, LoopbackAndLinkLocalCountEachAddress) {
    ClientAdmission admission({}, 1, true);
    ClientAdmission::Decision a = admission.admit(octets("fe80::1"), 2);
    ClientAdmission::Decision b = admission.admit(octets("fe80::2"), 2);
    ClientAdmission::Decision c = admission.admit(octets("fe80::1"), 3);  // another link's host
    EXPECT_EQ(a.verdict, Verdict::admitted);
    EXPECT_EQ(b.verdict, Verdict::admitted);
    EXPECT_EQ(c.verdict, Verdict::admitted);
    EXPECT_EQ(admission.admit(octets("fe80::1"), 2).verdict, Verdict::network_full);
    ClientAdmission::Decision local = admission.admit(octets("::1"), 0);
    EXPECT_EQ(local.verdict, Verdict::admitted);
    EXPECT_EQ(admission.admit(octets("::1"), 0).verdict, Verdict::network_full);

    // Under the default limit this host's own ::1 is not counted at all.
    ClientAdmission by_default(BridgeSettings{}, 8);  // 1 per network
    std::vector<ConnectionHold> held;
    for (int i = 0; i < 10; ++i) {
        ClientAdmission::Decision decision = by_default.admit(octets("::1"), 0);
        ASSERT_EQ(decision.verdict, Verdict::admitted) << i;
        held.push_back(std::move(decision.hold));
    }
    ClientAdmission::Decision remote = by_default.admit(octets("fd00::1"), 0);
    EXPECT_EQ(remote.verdict, Verdict::admitted);
    EXPECT_EQ(by_default.admit(octets("fd00::2"), 0).verdict, Verdict::network_full);
    EXPECT_EQ(by_default.max_per_network(), 1);
}

// A hold may outlive the admission that gave it (a loop ends in any order).
TEST(ClientAdmission, HoldOutlivesItsAdmission) {
    ConnectionHold hold;
    {
        ClientAdmission admission({}, 1, true);
        hold = admission.admit(octets("fd00::1"), 0).hold;
        ASSERT_TRUE(hold);
    }
    hold.reset();
}

// One record a second at most: those within the second are counted into the next one.
TEST(RefusalRecords, OneASecondCountingTheRest) {
    test::TempDir dir;
    std::filesystem::path file = dir / "test.log";
    log::logging_setup("INFO", file.string());
    RefusalRecords records;
    const char* text = "refused %s on port %s (%s more)";
    struct Refusal {
        const char* client;
        double at;
    };
    for (const Refusal& refusal : {Refusal{"a", 10.0}, Refusal{"b", 10.2}, Refusal{"c", 10.99}, Refusal{"d", 11.0},
                                   Refusal{"e", 11.5}, Refusal{"f", 30.0}}) {
        records.refused(text, refusal.client, 80, refusal.at);
    }
    log::logging_reset();
    std::vector<std::string> written;
    for (const test::Record& record : test::read_records(file)) written.push_back(record.message);
    EXPECT_EQ(written, (std::vector<std::string>{"refused a on port 80 (0 more)", "refused d on port 80 (2 more)",
                                                 "refused f on port 80 (1 more)"}));
}

}  // namespace
}  // namespace tarvex
