#pragma once

// How both loops accept. A listener that is ready gives up to a bounded number of
// connections per pass, so a burst drains quickly without starving the pairs. A failure
// that a peer or load causes (see net::is_transient_accept_failure) is logged and
// survived. When descriptors run out (in accept, or later on a connection's way) the
// waiting connections stay readable, so accepting pauses (DescriptorPolicy): the loop
// takes its listeners out of the wait meanwhile, and neither spins nor floods the log.

#include <functional>
#include <string_view>

#include "common/connection/descriptor_policy.h"
#include "common/os/net.h"

namespace tarvex {

class AcceptGuard {
   public:
    // At most this many connections from one listener in one pass.
    static constexpr int batch = 64;

    // Accepting pauses when `policy` says so, and an accept that finds no descriptor
    // tells it.
    explicit AcceptGuard(DescriptorPolicy& policy) noexcept : policy_(policy) {}

    // Accepts what waits on `listener` (a relay listener), handing each connection to
    // `take`, until none waits, `batch` have been taken or accepting pauses. On a
    // transient failure writes error `failure_text` (its "%s" filled with `value`, only
    // then) with the trace; any other failure is thrown.
    void accept_waiting(const net::Socket& listener, const char* failure_text, std::string_view value,
                        const std::function<void(net::Accepted&&)>& take);

   private:
    DescriptorPolicy& policy_;
};

}  // namespace tarvex
