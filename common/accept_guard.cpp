/*
 * Accepts one connection, turning a transient failure into a logged nullopt and descriptor
 * exhaustion into a one-second pause that resume_due ends once.
 */
#include "common/accept_guard.h"

#include "common/error.h"
#include "common/log.h"
#include "common/system.h"

namespace tarvex {

namespace {

constexpr double accept_pause_seconds = 1.0;

}  // namespace

std::optional<net::Accepted> AcceptGuard::accept(const net::Socket& listener, const char* failure_text,
                                                 std::string_view value) {
    try {
        return net::accept_connection(listener);
    } catch (const SystemError& failure) {
        if (!net::is_transient_accept_failure(failure)) throw;
        log::error(log::fill(failure_text, {value}), &failure);
        if (net::is_descriptor_exhaustion(failure)) resume_at_ = sys::monotonic_seconds() + accept_pause_seconds;
        return std::nullopt;
    }
}

bool AcceptGuard::resume_due(double now) noexcept {
    // Zero means no pause; a pause begun at 10.0 reports true once, at the first call with now
    // 11.0 or later.
    if (resume_at_ == 0 || now < resume_at_) return false;
    resume_at_ = 0;
    return true;
}

}  // namespace tarvex
