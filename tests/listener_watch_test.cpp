// The choice between the kernel's listener notices and short-period listings, on a clock
// and counters of the test's own: a host's rate of connections over time, sampled once a
// second as the scans do, and the watch after each sample.

#include "server/listener_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using Choice = ListenerWatchChoice;
constexpr ListenerWatch notices = ListenerWatch::notices;
constexpr ListenerWatch listings = ListenerWatch::listings;

// The two marks for 10 listeners, in connections a second: the listing is taken at or
// above `high`, the notices again at or below `low` (after the times that hold them).
constexpr std::size_t listeners = 10;
const double high =
    Choice::listings_when_notices_cost * Choice::listing_cost_per_second(listeners) / Choice::notice_seconds_per_socket;
const double low =
    Choice::notices_when_they_cost * Choice::listing_cost_per_second(listeners) / Choice::notice_seconds_per_socket;

// `seconds` of a host at `per_second` connections a second.
struct Stretch {
    double seconds;
    double per_second;
};

// Samples once a second from t = 100 through the stretches; the watch after each sample,
// and how many times it changed.
struct WatchRun {
    std::vector<ListenerWatch> watches;
    int changes = 0;
};

WatchRun run_through(const std::vector<Stretch>& stretches, double every = 1.0) {
    Choice choice;
    WatchRun run;
    double t = 100;
    double opened = 5'000'000;  // a host that has run a while
    choice.sample(t, static_cast<std::uint64_t>(opened), listeners);
    for (const Stretch& stretch : stretches) {
        for (double spent = 0; spent + 1e-9 < stretch.seconds; spent += every) {
            t += every;
            opened += stretch.per_second * every;
            if (choice.sample(t, static_cast<std::uint64_t>(opened), listeners)) ++run.changes;
            run.watches.push_back(choice.watch());
        }
    }
    return run;
}

TEST(ListenerWatchChoice, FollowsTheHostsRateWithRoomBetweenTheMarksAndTimeInEachWay) {
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        ListenerWatch at_end;
        int changes;
    };
    const Case cases[] = {
        {"a quiet host keeps the notices", {{120, 50}}, notices, 0},
        {"just below the high mark keeps the notices", {{120, high * 0.95}}, notices, 0},
        {"a host at the high mark takes the listing in its first second", {{1, high * 1.05}}, listings, 1},
        {"10,000 connections a second take the listing", {{5, 10'000}}, listings, 1},
        {"between the marks the listing stays", {{5, 10'000}, {300, (low + high) / 2}}, listings, 1},
        {"a rate that falls below the low mark keeps the listing for its least time",
         {{5, 10'000}, {50, low * 0.5}},
         listings,
         1},
        {"below the low mark past the least time the notices come back", {{5, 10'000}, {70, low * 0.5}}, notices, 2},
        {"a long busy spell, then calm for the calm time: notices", {{120, 10'000}, {11, low * 0.5}}, notices, 2},
        {"a long busy spell, then calm for less than the calm time: the listing",
         {{120, 10'000}, {8, low * 0.5}},
         listings,
         1},
        {"a busy second now and then within the calm time keeps the listing",
         {{120, 10'000}, {8, 0}, {1, high}, {8, 0}, {1, high}, {8, 0}},
         listings,
         1},
        {"a rate that swings across the high mark changes at most twice a least time",
         {{1, high * 2}, {1, 0}, {1, high * 2}, {1, 0}, {1, high * 2}, {1, 0}, {1, high * 2}, {1, 0}, {52, 0}},
         listings,
         1},
        {"and after it, calm, one change back", {{1, high * 2}, {1, 0}, {1, high * 2}, {70, 0}}, notices, 2},
    };
    for (const Case& c : cases) {
        WatchRun run = run_through(c.stretches);
        ASSERT_FALSE(run.watches.empty()) << c.name;
        EXPECT_EQ(run.watches.back(), c.at_end) << c.name;
        EXPECT_EQ(run.changes, c.changes) << c.name;
    }
}

TEST(ListenerWatchChoice, TheMarksAreWhereTheNoticesCostMoreThanTheListing) {
    // With the figures measured: a look of 65 µs and 0.15 µs a listener every 4 ms against
    // 4 µs a destroyed socket. A host that ends 10,000 connections a second (20,000
    // sockets) is far above the high mark; one that relays a few hundred is below the low.
    EXPECT_NEAR(high, 8300, 100);
    EXPECT_NEAR(low, 2080, 30);
    // A host of many listeners pays more for each look, and so more before it is taken.
    EXPECT_GT(Choice::listing_cost_per_second(1000), 2 * Choice::listing_cost_per_second(10));
}

TEST(ListenerWatchChoice, SamplesTooCloseTogetherAddUpToTheNextRate) {
    Choice choice;
    choice.sample(10.0, 1000, listeners);
    // Tenths of a second apart, at 10,000 a second: no rate until half a second has passed.
    EXPECT_FALSE(choice.sample(10.1, 2000, listeners));
    EXPECT_FALSE(choice.sample(10.2, 3000, listeners));
    EXPECT_EQ(choice.opened_per_second(), 0);
    EXPECT_TRUE(choice.sample(10.5, 6000, listeners));
    EXPECT_DOUBLE_EQ(choice.opened_per_second(), 10'000);
    EXPECT_EQ(choice.watch(), listings);
}

TEST(ListenerWatchChoice, CountersThatGoBackStartAfresh) {
    Choice choice;
    choice.sample(10.0, 1'000'000, listeners);
    // A count below the last (never expected) is no negative rate and no huge one.
    EXPECT_FALSE(choice.sample(11.0, 10, listeners));
    EXPECT_EQ(choice.watch(), notices);
    EXPECT_FALSE(choice.sample(12.0, 110, listeners));
    EXPECT_DOUBLE_EQ(choice.opened_per_second(), 100);
}

TEST(TcpConnectionsOpened, ReadsTheTwoCountersOfTheTcpLines) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> opened;
    };
    const std::string ip =
        "Ip: Forwarding DefaultTTL InReceives\n"
        "Ip: 1 64 12345\n";
    const std::string tcp_names =
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab\n";
    const Case cases[] = {
        {"a kernel's file", ip + tcp_names + "Tcp: 1 200 120000 -1 12138 11987 119 817 0\nUdp: InDatagrams\nUdp: 5\n",
         12138 + 11987},
        {"counters past 32 bits", tcp_names + "Tcp: 1 200 120000 -1 9000000000 1 0 0 0\n", 9000000001},
        {"the columns in another order", "Tcp: PassiveOpens MaxConn ActiveOpens\nTcp: 7 -1 5\n", 12},
        {"no values line", ip + tcp_names, std::nullopt},
        {"a value that is no number", tcp_names + "Tcp: 1 200 120000 -1 12x 11987 119 817 0\n", std::nullopt},
        {"a negative count", tcp_names + "Tcp: 1 200 120000 -1 -5 11987 119 817 0\n", std::nullopt},
        {"a values line cut short", tcp_names + "Tcp: 1 200 120000 -1 12138\n", std::nullopt},
        {"no TCP lines", ip, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tcp_connections_opened(c.text), c.opened) << c.name;
}

}  // namespace
}  // namespace tarvex
