#include "common/connection/connection_pass.h"

#include <utility>

#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

ConnectionPass::ConnectionPass(Poller& poller, OutboundConnections::FailureReport report)
    : poller_(poller), relay_(poller_, connections_), outbound_(poller_, connections_, relay_, std::move(report)) {}

bool ConnectionPass::run(Loop& loop) {
    if (sys::take_log_reopen_request()) log::reopen_file();
    loop.before_wait();
    if (accept_guard_.resume_due(sys::monotonic_seconds())) outbound_.resume();
    if (listeners_out_ && accepting()) {
        loop.watch_listeners(true);
        listeners_out_ = false;
    }
    const std::vector<Readiness>& ready = poller_.wait(loop.wait_seconds());
    loop.serve_own(ready);
    for (const Readiness& readiness : ready) {
        if (!(readiness.token & listener_token_flag)) continue;
        Listener listener = loop.listener_of(readiness.token);
        if (listener.socket == nullptr) continue;
        if (readiness.readable && accepting()) accept_waiting(loop, readiness.token, listener);
        if (readiness.exceptional && !loop.listener_exceptional(readiness.token)) return false;
    }
    // While accepting pauses, connections already accepted wait too: each would fail
    // on its own for want of a descriptor, with a record of its own.
    if (accept_guard_.paused()) outbound_.hold();
    outbound_.serve(ready);
    pause_on_exhaustion();
    relay_.serve(ready);
    // What the relay gave back goes to the connections that wait for a descriptor.
    if (outbound_.waiting()) {
        outbound_.retry_waiting();
        pause_on_exhaustion();
    }
    if (!accepting()) {
        loop.watch_listeners(false);
        listeners_out_ = true;
    }
    return true;
}

bool ConnectionPass::accepting() const noexcept {
    return !accept_guard_.paused() && !outbound_.waiting();
}

void ConnectionPass::accept_waiting(Loop& loop, std::uint64_t token, const Listener& listener) {
    accept_guard_.accept_waiting(*listener.socket, listener.accept_failure, listener.value,
                                 [&](net::Accepted&& accepted) {
                                     loop.take(token, std::move(accepted));
                                     // A connection whose outbound side found no
                                     // descriptor stops the batch: those after it
                                     // would find none either.
                                     pause_on_exhaustion();
                                 });
}

void ConnectionPass::pause_on_exhaustion() noexcept {
    if (outbound_.take_exhaustion()) accept_guard_.pause();
}

void ConnectionPass::end(Loop& loop) {
    log::debug("exited loop");
    log::info("shutting down listening sockets");
    loop.close_listeners();
    outbound_.close_all();
    log::info("shutting down socket pairs");
    relay_.close_all();
}

}  // namespace tarvex
