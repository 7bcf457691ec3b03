// The looks at a port whose bridge let go of it, on a clock of the test's own: a loop
// that looks exactly when the schedule asks and bridges what it is allowed to.

#include "server/relisten_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace tarvex {
namespace {

using Schedule = RelistenSchedule;

constexpr int port = 8080;

// A loop that follows the schedule for one port whose service is away from `closed_at`
// and listens again at `returns_at` (never when nullopt). Runs until the schedule asks
// for no more looks; the times of the looks and of the bridge's return.
struct FollowedRun {
    std::vector<double> looks;
    std::optional<double> bridged_at;
};

FollowedRun follow(Schedule& schedule, double closed_at, std::optional<double> returns_at) {
    FollowedRun run;
    schedule.bridge_closed(port, closed_at);
    schedule.looked(closed_at, false, [](int) { return false; });
    while (schedule.next_look() < closed_at + 10) {
        double t = schedule.next_look();
        run.looks.push_back(t);
        bool bridged = false;
        if (returns_at && t >= *returns_at) bridged = schedule.may_open(port, t);
        if (bridged) run.bridged_at = t;
        schedule.looked(t, true, [&](int) { return bridged; });
    }
    return run;
}

TEST(RelistenSchedule, GapsAreShortAtFirstAndGrowWithTheTimeAway) {
    struct Case {
        double elapsed;
        double gap;
    };
    const Case cases[] = {{0, 0.001},    {0.001, 0.001}, {0.002, 0.001}, {0.004, 0.002}, {0.006, 0.003}, {0.008, 0.004},
                          {0.05, 0.004}, {0.099, 0.004}, {0.1, 0.05},    {0.5, 0.25},    {0.9, 0.45}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Schedule::gap_after(c.elapsed), c.gap) << "after " << c.elapsed;
}

TEST(RelistenSchedule, PortThatStaysAwayCostsAFewDozenLooksInItsFirstSecondOnly) {
    Schedule schedule;
    FollowedRun run = follow(schedule, 100.0, std::nullopt);
    EXPECT_FALSE(run.bridged_at);
    EXPECT_GE(run.looks.size(), 30u);
    EXPECT_LE(run.looks.size(), 45u);
    EXPECT_LT(run.looks.back(), 101.0) << "the steady scans take over after a second";
    EXPECT_FALSE(schedule.following(port));
    EXPECT_TRUE(std::isinf(schedule.next_look()));
}

TEST(RelistenSchedule, ServiceThatReturnsIsBridgedWithinAFewMillisecondsOrHalfItsTimeAway) {
    struct Case {
        double away;
        double longest_wait;
    };
    // The wait: up to a gap for a look to see the service, then the settle look.
    const Case cases[] = {{0.0005, 0.0025}, {0.001, 0.0025}, {0.005, 0.0045}, {0.02, 0.0055},
                          {0.05, 0.0055},   {0.095, 0.0055}, {0.3, 0.151},    {0.7, 0.351}};
    for (const Case& c : cases) {
        Schedule schedule;
        FollowedRun run = follow(schedule, 10.0, 10.0 + c.away);
        ASSERT_TRUE(run.bridged_at) << "away " << c.away;
        EXPECT_GE(*run.bridged_at - (10.0 + c.away), Schedule::settle_seconds - 1e-9) << "away " << c.away;
        EXPECT_LE(*run.bridged_at - (10.0 + c.away), c.longest_wait) << "away " << c.away;
        EXPECT_FALSE(schedule.following(port)) << "bridged again, the port is followed no more";
    }
}

TEST(RelistenSchedule, ServiceBackAfterTheFollowIsLeftToTheSteadyScans) {
    Schedule schedule;
    FollowedRun run = follow(schedule, 10.0, 11.5);
    EXPECT_FALSE(run.bridged_at);
}

TEST(RelistenSchedule, PortThatIsNotFollowedMayOpenAtOnce) {
    Schedule schedule;
    EXPECT_TRUE(schedule.may_open(port, 5.0));
    schedule.bridge_closed(port + 1, 5.0);
    EXPECT_TRUE(schedule.may_open(port, 5.0));
    EXPECT_FALSE(schedule.may_open(port + 1, 5.0)) << "a followed port waits for a second sighting";
}

TEST(RelistenSchedule, SightingThatALaterLookDoesNotConfirmStartsOver) {
    Schedule schedule;
    schedule.bridge_closed(port, 1.0);
    schedule.looked(1.0, false, [](int) { return false; });
    EXPECT_FALSE(schedule.may_open(port, 1.002));  // the service's IPv4 listener, alone for now
    schedule.looked(1.002, true, [](int) { return false; });
    EXPECT_DOUBLE_EQ(schedule.next_look(), 1.002 + Schedule::settle_seconds) << "the settle look";
    // The next look finds its IPv6 listener too: no bridge is wanted (may_open not asked).
    schedule.looked(1.003, true, [](int) { return false; });
    EXPECT_FALSE(schedule.may_open(port, 1.010)) << "seen anew";
    schedule.looked(1.010, true, [](int) { return false; });
    EXPECT_TRUE(schedule.may_open(port, 1.011));
}

TEST(RelistenSchedule, PortBridgedOrIgnoredIsFollowedNoMore) {
    Schedule schedule;
    schedule.bridge_closed(port, 1.0);
    schedule.bridge_closed(port + 1, 1.0);
    schedule.looked(1.0, false, [](int) { return false; });
    schedule.looked(1.001, true, [](int which) { return which == port; });
    EXPECT_FALSE(schedule.following(port));
    EXPECT_TRUE(schedule.following(port + 1));
    schedule.stop_following();
    EXPECT_FALSE(schedule.following(port + 1));
    EXPECT_TRUE(std::isinf(schedule.next_look()));
}

// A service that is away for 50 ms and listens for 50 ms, for a minute, beside the
// steady scans (a second apart, not spending the budget): once the budget is spent it
// costs the refill rate beyond the steady scans, and it is still bridged again on some
// of its returns.
TEST(RelistenSchedule, FlappingServiceCostsTheBudgetThenAFewLooksASecond) {
    Schedule schedule;
    std::vector<double> looks;
    bool bridged = true;
    int returns_bridged = 0;
    double next_close = 0.1;
    double next_steady = 1.07;  // while the service listens
    auto listen_at = [&](double t, bool extra) {
        bool listening = t - std::floor(t * 10) / 10 >= 0.05;
        if (listening && !bridged && schedule.may_open(port, t)) {
            bridged = true;
            ++returns_bridged;
        }
        schedule.looked(t, extra, [&](int) { return bridged; });
    };
    while (next_close < 60.0) {
        double t = std::min({schedule.next_look(), next_close, next_steady});
        if (t == next_close) {
            next_close += 0.1;
            if (!bridged) continue;  // gone again before its bridge came back: nothing to close
            bridged = false;
            schedule.bridge_closed(port, t);  // at the listing that the listener's end brought
            schedule.looked(t, false, [](int) { return false; });
        } else if (t == next_steady) {
            next_steady += 1.0;
            listen_at(t, false);
        } else {
            looks.push_back(t);
            listen_at(t, true);
        }
    }
    EXPECT_LE(looks.size(), Schedule::most_looks_at_once + 60 * Schedule::looks_per_second + 1);
    auto in_last_30_s = std::count_if(looks.begin(), looks.end(), [](double t) { return t >= 30.0; });
    EXPECT_LE(in_last_30_s, static_cast<long>(30 * Schedule::looks_per_second) + 1);
    EXPECT_GT(in_last_30_s, 30) << "the refill keeps it followed";
    EXPECT_GT(returns_bridged, 60) << "the budget follows the first returns, the refill some later ones";
}

}  // namespace
}  // namespace tarvex
