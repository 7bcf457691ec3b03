#pragma once

// When the bridge loop lists the listeners again after a bridge let go of its port.
// The let-go is immediate (the OS's word that the listener ended), but a service often
// listens again within milliseconds of its end: a quick restart, a reload that re-creates
// its socket, iperf3's server between tests. Waiting for the next steady scan would
// refuse its IPv6 clients for up to a scan period, so the loop lists again soon and
// often while such a port is away, within a budget that bounds a service that flaps.
//
// Times are the loop's monotonic seconds. The schedule only says when; the loop lists.

#include <iterator>
#include <limits>
#include <map>

namespace tarvex {

class RelistenSchedule {
   public:
    // The gaps between the extra listings of a port, by the time since its bridge closed:
    // half the time away, but no less than 1 ms and no more than 4 ms until 0.1 s; then
    // half the time away, until the follow ends a second after the close. See
    // relisten_schedule.cpp for why.
    static constexpr double shortest_gap_seconds = 0.001;
    static constexpr double longest_early_gap_seconds = 0.004;
    static constexpr double early_seconds = 0.1;
    static constexpr double follow_seconds = 1.0;
    // A port seen bridgeable again is bridged only when the next listing, this much later,
    // still finds it so.
    static constexpr double settle_seconds = 0.001;
    // The budget of extra listings: a bucket of this many, refilled at this rate. A service
    // that flaps for ever costs this rate beyond the steady scans once the bucket is empty;
    // the bucket is there for a run of quick restarts (ten iperf3 tests back to back use
    // about 50, thirty returns of a service within 50 ms of its end about 300).
    static constexpr double most_listings_at_once = 500;
    static constexpr double listings_per_second = 5;

    // The gap after a listing made `elapsed` seconds after the port's bridge closed.
    static double gap_after(double elapsed) noexcept;

    // The bridge of `port` closed at `t` (a listing at t found its listener gone, or moved):
    // the port is followed until it is bridged again or follow_seconds have passed.
    void bridge_closed(int port, double t);

    // Whether a listing at `t` that finds `port` bridgeable may open its bridge: a port that
    // is not followed may; a followed one once a listing at least settle_seconds earlier
    // found it bridgeable too, and every listing since (a service that binds 0.0.0.0:P and
    // then [::]:P gets both). Asked of every port a listing finds bridgeable; a followed
    // port that one listing does not find so (listed() tells) is seen anew.
    bool may_open(int port, double t);

    // The listing at `t` is over; `bridged(port)` tells whether a port has a bridge now, or
    // never will have one until it leaves the ignore list. Those ports, and those followed
    // for follow_seconds, are no longer followed. `extra` is true for a listing that only
    // this schedule asked for: it spends one of the budget.
    template <typename Bridged>
    void listed(double t, bool extra, Bridged bridged) {
        if (extra) spend(t);
        std::erase_if(ports_, [&](const auto& followed) { return bridged(followed.first); });
        plan_next(t);
    }

    // When the next extra listing is due: +infinity when no port is followed. Never
    // before the budget holds a listing.
    double next_listing() const noexcept;
    bool due(double t) const noexcept { return t >= next_listing(); }

    // Follows no port any more: the steady scans alone look for them.
    void stop_following() noexcept {
        ports_.clear();
        next_due_ = std::numeric_limits<double>::infinity();
    }

    bool following(int port) const { return ports_.count(port) > 0; }

   private:
    struct Followed {
        double closed_at;
        double next_due;
        bool seen_bridgeable = false;  // by a listing settle_seconds before settles_at, and each one since
        double settles_at = 0;
        bool seen_in_this_listing = false;
    };

    void spend(double t) noexcept;
    void refill(double t) noexcept;
    void plan_next(double t) noexcept;

    std::map<int, Followed> ports_;
    double next_due_ = std::numeric_limits<double>::infinity();
    double budget_ = most_listings_at_once;
    double budget_at_ = 0;
    bool budget_started_ = false;
};

}  // namespace tarvex
