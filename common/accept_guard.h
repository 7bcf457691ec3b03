#pragma once

// How both loops accept. A failure that a peer or load causes (see
// net::is_transient_accept_failure) is logged and survived. When descriptors run out the
// waiting connection stays readable, so accepting pauses for a second: the loop takes its
// listeners out of the wait meanwhile, and neither spins nor floods the log.

#include <optional>
#include <string_view>

#include "common/net.h"

namespace tarvex {

class AcceptGuard {
   public:
    // Accepts one connection. On a transient failure writes error `failure_text` (its "%s"
    // filled with `value`, only then) with the trace and returns nullopt; paused() then
    // tells whether a pause began. Any other failure is thrown.
    std::optional<net::Accepted> accept(const net::Socket& listener, const char* failure_text,
                                        std::string_view value = {});

    // True while accepting is paused.
    bool paused() const noexcept { return resume_at_ != 0; }
    // True once, at the first call at or after `now` when a pause has run out; the caller
    // then puts its listeners back into the wait.
    bool resume_due(double now) noexcept;

   private:
    double resume_at_ = 0;
};

}  // namespace tarvex
