#include "common/connection/descriptor_policy.h"

namespace tarvex {

bool DescriptorPolicy::ran_out(double now) noexcept {
    resume_at_ = now + pause_seconds;
    if (recorded_ && now - last_record_ < record_seconds) return false;
    recorded_ = true;
    last_record_ = now;
    return true;
}

void DescriptorPolicy::gave_back() noexcept {
    if (paused()) given_back_ = true;
}

bool DescriptorPolicy::resume_due(double now) noexcept {
    if (resume_at_ == 0 || (now < resume_at_ && !given_back_)) return false;
    resume_at_ = 0;
    given_back_ = false;
    return true;
}

bool DescriptorPolicy::listeners_back(bool connections_waiting) noexcept {
    if (!listeners_out_ || !accepting(connections_waiting)) return false;
    listeners_out_ = false;
    return true;
}

bool DescriptorPolicy::listeners_out(bool connections_waiting) noexcept {
    if (accepting(connections_waiting)) return false;
    listeners_out_ = true;
    return true;
}

}  // namespace tarvex
