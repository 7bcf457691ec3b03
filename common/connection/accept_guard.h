#pragma once

// How both loops accept. A listener that is ready gives up to a bounded number of
// connections per pass, so a burst drains quickly without starving the pairs. A failure
// that a peer or load causes (see net::is_transient_accept_failure) is logged and
// survived. When descriptors run out (in accept, or later on a connection's way) the
// waiting connections stay readable, so accepting pauses for a second: the loop takes
// its listeners out of the wait meanwhile, and neither spins nor floods the log.

#include <functional>
#include <string_view>

#include "common/os/net.h"

namespace tarvex {

class AcceptGuard {
   public:
    // At most this many connections from one listener in one pass.
    static constexpr int batch = 64;

    // Accepts what waits on `listener` (a relay listener), handing each connection to
    // `take`, until none waits, `batch` have been taken or accepting pauses. On a
    // transient failure writes error `failure_text` (its "%s" filled with `value`, only
    // then) with the trace; any other failure is thrown.
    void accept_waiting(const net::Socket& listener, const char* failure_text, std::string_view value,
                        const std::function<void(net::Accepted&&)>& take);

    // Pauses accepting for a second: descriptors or buffers ran out.
    void pause() noexcept;
    // True while accepting is paused.
    bool paused() const noexcept { return resume_at_ != 0; }
    // True once, at the first call at or after `now` when a pause has run out; the caller
    // then puts its listeners back into the wait.
    bool resume_due(double now) noexcept;

   private:
    double resume_at_ = 0;
};

}  // namespace tarvex
