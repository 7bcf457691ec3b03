#include "common/connection/accept_guard.h"

#include <optional>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr double accept_pause_seconds = 1.0;

}  // namespace

void AcceptGuard::accept_waiting(const net::Socket& listener, const char* failure_text, std::string_view value,
                                 const std::function<void(net::Accepted&&)>& take) {
    for (int taken = 0; taken < batch && !paused(); ++taken) {
        std::optional<net::Accepted> accepted;
        try {
            accepted = net::accept_waiting(listener);
        } catch (const SystemError& failure) {
            if (!net::is_transient_accept_failure(failure)) throw;
            log::error(log::fill(failure_text, {value}), &failure);
            if (net::is_descriptor_exhaustion(failure)) pause();
            continue;
        }
        if (!accepted) return;
        take(std::move(*accepted));
    }
}

void AcceptGuard::pause() noexcept {
    resume_at_ = sys::monotonic_seconds() + accept_pause_seconds;
}

bool AcceptGuard::resume_due(double now) noexcept {
    if (resume_at_ == 0 || now < resume_at_) return false;
    resume_at_ = 0;
    return true;
}

}  // namespace tarvex
