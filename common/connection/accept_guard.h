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
    // At most this many connections from one listener in one pass of one loop.
    static constexpr int batch = 64;

    // Accepting pauses when `policy` says so, and an accept that finds no descriptor
    // tells it.
    explicit AcceptGuard(DescriptorPolicy& policy) noexcept : policy_(policy) {}

    // Where several loops accept on one listener, each takes one connection per pass:
    // a connection that arrives wakes one waiting loop (Interest::shared), and one that
    // arrives while that loop is busy wakes another, so a burst (eight bulk streams
    // opened at once) spreads over the loops instead of going whole to the first one
    // woken; and the loops that resume together after a descriptor pause take a few
    // connections between them, not a batch each.
    void share_batch(int loops) noexcept { batch_ = loops > 1 ? 1 : batch; }

    // Accepts what waits on `listener` (a relay listener), handing each connection to
    // `take`, until none waits, a batch has been taken or accepting pauses. On a
    // transient failure writes error `failure_text` (its "%s" filled with `value`, only
    // then) with the trace; any other failure is thrown.
    void accept_waiting(const net::Socket& listener, const char* failure_text, std::string_view value,
                        const std::function<void(net::Accepted&&)>& take);

   private:
    DescriptorPolicy& policy_;
    int batch_ = batch;
};

}  // namespace tarvex
