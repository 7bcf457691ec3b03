#include "server/relisten_schedule.h"

#include <algorithm>

namespace tarvex {

// Why these gaps. A listeners-only listing costs tens of microseconds, so what matters
// is how long a returning service waits and how many listings a port that stays away
// costs. Most quick returns (a reload that re-creates its socket, iperf3's server between
// tests) come within a few milliseconds: the first listings are 1 ms apart, the shortest
// wait the loop's readiness wait keeps. Up to 0.1 s (a restart of a small service) a
// listing at least every 4 ms keeps a returning listener's wait, with the settle listing,
// within about 5 ms. After that the gap is half the time away: a service back after t
// waits at most t/2, and a port that stays gone costs about 37 listings (a millisecond
// or two of CPU) over its first second, then only the steady scans.
double RelistenSchedule::gap_after(double elapsed) noexcept {
    double half = std::max(elapsed, 0.0) / 2;
    if (elapsed >= early_seconds) return half;
    return std::clamp(half, shortest_gap_seconds, longest_early_gap_seconds);
}

void RelistenSchedule::bridge_closed(int port, double t) {
    ports_[port] = Followed{t, t + gap_after(0)};
}

bool RelistenSchedule::may_open(int port, double t) {
    auto found = ports_.find(port);
    if (found == ports_.end()) return true;
    Followed& followed = found->second;
    followed.seen_in_this_listing = true;
    if (!followed.seen_bridgeable) {
        followed.seen_bridgeable = true;
        followed.settles_at = t + settle_seconds;
    }
    return t >= followed.settles_at;
}

double RelistenSchedule::next_listing() const noexcept {
    if (ports_.empty()) return std::numeric_limits<double>::infinity();
    if (!budget_started_ || budget_ >= 1) return next_due_;
    return std::max(next_due_, budget_at_ + (1 - budget_) / listings_per_second);
}

void RelistenSchedule::refill(double t) noexcept {
    if (!budget_started_) {
        budget_started_ = true;
        budget_ = most_listings_at_once;
    } else if (t > budget_at_) {
        budget_ = std::min(most_listings_at_once, budget_ + (t - budget_at_) * listings_per_second);
    }
    budget_at_ = std::max(budget_at_, t);
}

void RelistenSchedule::spend(double t) noexcept {
    refill(t);
    budget_ = std::max(0.0, budget_ - 1);
}

// Each port's next listing: the settle listing of one seen bridgeable, else the gap after
// this one. A port whose next listing would come after its follow ends is left to the
// steady scans.
void RelistenSchedule::plan_next(double t) noexcept {
    next_due_ = std::numeric_limits<double>::infinity();
    for (auto entry = ports_.begin(); entry != ports_.end();) {
        Followed& followed = entry->second;
        if (!followed.seen_in_this_listing) followed.seen_bridgeable = false;
        followed.seen_in_this_listing = false;
        followed.next_due = followed.seen_bridgeable ? followed.settles_at : t + gap_after(t - followed.closed_at);
        if (followed.next_due >= followed.closed_at + follow_seconds) {
            entry = ports_.erase(entry);
            continue;
        }
        next_due_ = std::min(next_due_, followed.next_due);
        ++entry;
    }
}

}  // namespace tarvex
