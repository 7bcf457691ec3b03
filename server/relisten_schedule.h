#pragma once

// When the bridge loop looks again at a port whose bridge let go of it. The let-go is
// immediate (the OS's word that the listener ended), but a service often listens again
// within milliseconds of its end: a quick restart, a reload that re-creates its socket,
// iperf3's server between tests. Waiting for the next steady scan would refuse its IPv6
// clients for up to a scan period, so the loop looks soon and often while such a port is
// away, within a budget that bounds a service that flaps.
//
// A look is one round over the followed ports: a lookup of each port alone where the
// scanner has one (PortScanner::reaches_listener), else a listing; either way one of
// the budget. Times are the loop's monotonic seconds. The schedule only says when.

#include <limits>
#include <map>
#include <vector>

namespace tarvex {

class RelistenSchedule {
   public:
    // The gaps between the looks at a port, by the time since its bridge closed:
    // half the time away, but no less than 1 ms and no more than 4 ms until 0.1 s; then
    // half the time away, until the follow ends a second after the close. See
    // relisten_schedule.cpp for why.
    static constexpr double shortest_gap_seconds = 0.001;
    static constexpr double longest_early_gap_seconds = 0.004;
    static constexpr double early_seconds = 0.1;
    static constexpr double follow_seconds = 1.0;
    // A port seen bridgeable again is bridged only when the next look, this much later,
    // still finds it so.
    static constexpr double settle_seconds = 0.001;
    // The budget of looks: a bucket of this many, refilled at this rate. The bucket is for
    // a run of quick restarts (a service back 30 times, 10 each after 1, 5 and 50 ms, takes
    // about 300 looks; twenty iperf3 tests back to back about 60); a service that flaps for
    // ever costs the rate, a few listings a second, once it is empty. A look costs about a
    // tenth of a millisecond of the server's time, its wakeup included.
    static constexpr double most_looks_at_once = 600;
    static constexpr double looks_per_second = 5;

    // The gap after a look taken `elapsed` seconds after the port's bridge closed.
    static double gap_after(double elapsed) noexcept;

    // The bridge of `port` closed at `t` (a listing at t found its listener gone, or moved):
    // the port is followed until it is bridged again or follow_seconds have passed.
    void bridge_closed(int port, double t);

    // Whether a look or a listing at `t` that finds `port` bridgeable may open its bridge: a
    // port that is not followed may; a followed one once a look at least settle_seconds
    // earlier found it so too, and every one since (a service that binds 0.0.0.0:P and
    // then [::]:P gets both). Asked of every followed port found bridgeable; one that a
    // look or listing does not find so (looked() tells) is seen anew.
    bool may_open(int port, double t);

    // The look or listing at `t` is over; `bridged(port)` tells whether a port needs no
    // more looks (it has a bridge again, say). Those ports, and those followed for
    // follow_seconds, are no longer followed. `extra` is true for a look that only this
    // schedule asked for: it spends one of the budget.
    template <typename Bridged>
    void looked(double t, bool extra, Bridged bridged) {
        if (extra) spend(t);
        std::erase_if(ports_, [&](const auto& followed) { return bridged(followed.first); });
        plan_next(t);
    }

    // When the next look is due: +infinity when no port is followed. Never before the
    // budget holds one.
    double next_look() const noexcept;
    bool due(double t) const noexcept { return t >= next_look(); }

    // Follows no port any more: the steady scans alone look for them.
    void stop_following() noexcept {
        ports_.clear();
        next_due_ = std::numeric_limits<double>::infinity();
    }

    bool following(int port) const { return ports_.count(port) > 0; }
    // The followed ports, ascending.
    std::vector<int> followed_ports() const;

   private:
    struct Followed {
        double closed_at;
        double next_due;
        bool seen_bridgeable = false;  // by a look settle_seconds before settles_at, and each one since
        double settles_at = 0;
        bool seen_in_this_look = false;
    };

    void spend(double t) noexcept;
    void refill(double t) noexcept;
    void plan_next(double t) noexcept;

    std::map<int, Followed> ports_;
    double next_due_ = std::numeric_limits<double>::infinity();
    double budget_ = most_looks_at_once;
    double budget_at_ = 0;
    bool budget_started_ = false;
};

}  // namespace tarvex
