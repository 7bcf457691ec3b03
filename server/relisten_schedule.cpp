#include "server/relisten_schedule.h"

#include <algorithm>

namespace tarvex {

// Why these gaps. A lookup of one port costs a few microseconds (a listing, which walks
// the kernel's whole listener table, some hundreds), so what matters is how long a
// returning service waits and how many looks a port that stays away costs. Most quick
// returns (a reload that re-creates its socket, iperf3's server between tests) come
// within a few milliseconds: the first looks are 1 ms apart, the shortest wait the
// loop's readiness wait keeps. Up to 0.1 s (a restart of a small service) a look at least
// every 4 ms keeps a returning listener's wait, with the settle look, within about 5 ms.
// After that the gap is half the time away: a service back after t waits at most t/2,
// and a port that stays gone costs about 37 looks over its first second, then only the
// steady scans.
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
    followed.seen_in_this_look = true;
    if (!followed.seen_bridgeable) {
        followed.seen_bridgeable = true;
        followed.settles_at = t + settle_seconds;
    }
    return t >= followed.settles_at;
}

std::vector<int> RelistenSchedule::followed_ports() const {
    std::vector<int> ports;
    for (const auto& followed : ports_) ports.push_back(followed.first);
    return ports;
}

double RelistenSchedule::next_look() const noexcept {
    if (ports_.empty()) return std::numeric_limits<double>::infinity();
    if (!budget_started_ || budget_ >= 1) return next_due_;
    return std::max(next_due_, budget_at_ + (1 - budget_) / looks_per_second);
}

void RelistenSchedule::refill(double t) noexcept {
    if (!budget_started_) {
        budget_started_ = true;
        budget_ = most_looks_at_once;
    } else if (t > budget_at_) {
        budget_ = std::min(most_looks_at_once, budget_ + (t - budget_at_) * looks_per_second);
    }
    budget_at_ = std::max(budget_at_, t);
}

void RelistenSchedule::spend(double t) noexcept {
    refill(t);
    budget_ = std::max(0.0, budget_ - 1);
}

// Each port's next look: the settle look of one seen bridgeable, else the gap after this
// one. A port whose next look would come after its follow ends is left to the steady
// scans.
void RelistenSchedule::plan_next(double t) noexcept {
    next_due_ = std::numeric_limits<double>::infinity();
    for (auto entry = ports_.begin(); entry != ports_.end();) {
        Followed& followed = entry->second;
        if (!followed.seen_in_this_look) followed.seen_bridgeable = false;
        followed.seen_in_this_look = false;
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
