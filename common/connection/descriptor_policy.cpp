/*
 * Holds one loop's accept pause in resume_at_, where 0 means none. When shared, the latest pause
 * end, the last record time, a give-back counter and the number of waiting loops live in atomics;
 * take_on_shared_pause and the given_back counter carry another loop's events into this loop's
 * state at its next look, and tell_waiting counts this loop in loops_waiting at most once.
 */
#include "common/connection/descriptor_policy.h"

#include <algorithm>

namespace tarvex {

bool DescriptorPolicy::ran_out(double now) noexcept {
    resume_at_ = now + pause_seconds;
    if (shared_) {
        double until = shared_->until.load();
        // Raises the shared end only when this pause ends later; a failed exchange reloads until,
        // so a later end set by another loop stands.
        while (until < resume_at_ && !shared_->until.compare_exchange_weak(until, resume_at_)) {
        }
        shared_seen_ = std::max(until, resume_at_);
        return record_shared(now);
    }
    // The first shortage is always recorded, later ones only once record_seconds have passed.
    if (recorded_ && now - last_record_ < record_seconds) return false;
    recorded_ = true;
    last_record_ = now;
    return true;
}

void DescriptorPolicy::gave_back() noexcept {
    if (!paused()) return;
    given_back_ = true;
    // Descriptors are the process's: what one loop gave back ends every loop's pause,
    // at once, as a connection that waits for a descriptor may be another loop's.
    if (!shared_) return;
    // A counter rather than a flag: each loop sees a new give-back by comparing it with what it
    // last saw, in resume_due().
    given_back_seen_ = ++shared_->given_back;
    if (shared_->wake_loops) shared_->wake_loops();
}

void DescriptorPolicy::closed_connections() noexcept {
    if (shared_ == nullptr || !shared_->wake_loops) return;
    // loops_waiting counts this loop too when told_waiting_, so the wake comes only when some
    // other loop waits.
    if (shared_->loops_waiting > (told_waiting_ ? 1 : 0)) shared_->wake_loops();
}

bool DescriptorPolicy::waits_for_descriptor() noexcept {
    if (shared_ == nullptr) return true;
    const DescriptorPolicy* first = nullptr;
    // Exchanging from null claims first place; a failed exchange loads the holder into first, so
    // the loop already first still gets true.
    return shared_->first_waiting.compare_exchange_strong(first, this) || first == this;
}

bool DescriptorPolicy::record_shared(double now) noexcept {
    double last = shared_->last_record.load();
    do {
        // A failed exchange reloads last, so when another loop recorded meanwhile, the time is
        // checked again against its record.
        if (now - last < record_seconds) return false;
    } while (!shared_->last_record.compare_exchange_weak(last, now));
    return true;
}

void DescriptorPolicy::take_on_shared_pause() const noexcept {
    if (!shared_) return;
    double until = shared_->until.load(std::memory_order_relaxed);
    if (until == shared_seen_) return;
    shared_seen_ = until;
    if (until > resume_at_) resume_at_ = until;
}

void DescriptorPolicy::tell_waiting(bool connections_waiting) noexcept {
    if (shared_ == nullptr) return;
    if (!connections_waiting && shared_->first_waiting.load(std::memory_order_relaxed) == this) {
        // Its connection got a descriptor (or ended) in this pass: another may be first.
        shared_->first_waiting = nullptr;
    }
    // Only a change of this loop's answer moves loops_waiting; the last loop to stop waiting wakes
    // every loop.
    if (connections_waiting == told_waiting_) return;
    told_waiting_ = connections_waiting;
    if (connections_waiting) {
        ++shared_->loops_waiting;
    } else if (--shared_->loops_waiting == 0 && shared_->wake_loops) {
        shared_->wake_loops();
    }
}

bool DescriptorPolicy::resume_due(double now) noexcept {
    take_on_shared_pause();
    if (shared_ && shared_->given_back != given_back_seen_) {
        given_back_seen_ = shared_->given_back;
        if (paused()) given_back_ = true;
    }
    // Paused until 12.0 at now 11.4 with nothing given back: false; at 12.0, or after a give-back,
    // true once, and the pause is cleared.
    if (resume_at_ == 0 || (now < resume_at_ && !given_back_)) return false;
    resume_at_ = 0;
    given_back_ = false;
    return true;
}

bool DescriptorPolicy::listeners_back(bool connections_waiting) noexcept {
    tell_waiting(connections_waiting);
    // listeners_out_ makes this true only once after the listeners were taken out.
    if (!listeners_out_ || !accepting(connections_waiting)) return false;
    listeners_out_ = false;
    return true;
}

bool DescriptorPolicy::listeners_out(bool connections_waiting) noexcept {
    tell_waiting(connections_waiting);
    if (accepting(connections_waiting)) return false;
    listeners_out_ = true;
    return true;
}

}  // namespace tarvex
