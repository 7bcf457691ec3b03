/*
 * Drains a ready listener of up to batch_ connections per call, handing each to the caller's take,
 * and stops early when none waits or the descriptor policy pauses.
 */
#include "common/connection/accept_guard.h"

#include <optional>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

void AcceptGuard::accept_waiting(const net::Socket& listener, const char* failure_text, std::string_view value,
                                 const std::function<void(net::Accepted&&)>& take) {
    for (int taken = 0; taken < batch_ && !policy_.paused(); ++taken) {
        std::optional<net::Accepted> accepted;
        try {
            accepted = net::accept_waiting(listener);
        } catch (const SystemError& failure) {
            if (!net::is_transient_accept_failure(failure)) throw;
            // A shortage is recorded once a second at most, however often the pause ends.
            bool exhausted = net::is_descriptor_exhaustion(failure);
            // Other transient failures always log; a descriptor shortage logs only when the
            // policy's ran_out returns true, and a failed try still counts toward the batch.
            if (!exhausted || policy_.ran_out(sys::monotonic_seconds())) {
                log::error(log::fill(failure_text, {value}), &failure);
            }
            continue;
        }
        if (!accepted) return;
        take(std::move(*accepted));
    }
}

}  // namespace tarvex
