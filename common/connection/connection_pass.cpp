#include "common/connection/connection_pass.h"

#include <utility>

#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr Interest listener_interest{.read = true, .exceptional = true};

}  // namespace

ConnectionPass::Listener::Listener(ConnectionPass& pass, net::Socket socket, const char* accept_failure,
                                   std::string value)
    : pass_(pass), socket_(std::move(socket)), accept_failure_(accept_failure), value_(std::move(value)) {
    watch(true);
}

void ConnectionPass::Listener::watch(bool watched) {
    if (watched) {
        pass_.poller_.watch(socket_, *this, listener_interest);
    } else {
        pass_.poller_.forget(socket_);
    }
}

void ConnectionPass::Listener::close() {
    pass_.poller_.forget_closing(socket_);
    socket_.close();
}

void ConnectionPass::Listener::ready(const Readiness& readiness) {
    if (pass_.ending_) return;
    if (readiness.readable && pass_.accepting()) pass_.accept_waiting(*this);
    if (readiness.exceptional && !exceptional()) pass_.ending_ = true;
}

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
    poller_.wait(loop.wait_seconds());
    if (ending_) return false;
    // While accepting pauses, connections already accepted wait too: each would fail
    // on its own for want of a descriptor, with a record of its own.
    if (accept_guard_.paused()) outbound_.hold();
    outbound_.serve();
    pause_on_exhaustion();
    relay_.serve();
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

void ConnectionPass::accept_waiting(Listener& listener) {
    accept_guard_.accept_waiting(listener.socket(), listener.accept_failure_, listener.value_,
                                 [&](net::Accepted&& accepted) {
                                     listener.take(std::move(accepted));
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
