#pragma once

// Several loops of one program at once, one per processor by default: each runs the
// pass both programs share (ConnectionPass) over a poller of its own, on a thread of its
// own (the first on the caller's), and owns its connections from accept to close;
// nothing of the relay is shared between them. Every loop accepts on the program's
// listeners (Interest::shared). One loop's end is every loop's end: a pass that ends its
// loop (a listener's exceptional condition, the console interrupt) or a failure that
// leaves one wakes the others, which leave after their pass.

#include <atomic>
#include <vector>

#include "common/connection/connection_pass.h"

namespace tarvex {

// Runs passes of every loop of `loops` until `running` is cleared (whoever clears it
// wakes their pollers), or one loop's pass ends it, or a failure leaves one. Returns
// once every loop has left, with how it ended: go_on when `running` was cleared,
// interrupted when the console interrupt reached any loop, else listener_ended. The
// first failure is thrown again on the caller's thread, the loops' state kept for the
// caller. With one loop, its passes run right here and a failure leaves at once.
// Throws SystemError when a thread cannot be had (the loops started by then have left).
ConnectionPass::Outcome run_loops(const std::vector<ConnectionPass::Member>& loops, const std::atomic<bool>& running);

}  // namespace tarvex
