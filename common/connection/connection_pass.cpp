#include "common/connection/connection_pass.h"

#include <utility>

#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr Interest listener_interest{.read = true, .exceptional = true};
constexpr Interest shared_listener_interest{.read = true, .shared = true};

}  // namespace

ConnectionPass::Listener::Listener(ConnectionPass& pass, net::Socket socket, const char* accept_failure,
                                   std::string value)
    : pass_(pass),
      socket_(std::make_shared<net::Socket>(std::move(socket))),
      shared_(false),
      accept_failure_(accept_failure),
      value_(std::move(value)) {
    watch(true);
}

ConnectionPass::Listener::Listener(ConnectionPass& pass, std::shared_ptr<net::Socket> shared_socket,
                                   const char* accept_failure, std::string value, bool several_loops)
    : pass_(pass),
      socket_(std::move(shared_socket)),
      shared_(several_loops),
      accept_failure_(accept_failure),
      value_(std::move(value)) {
    watch(true);
}

void ConnectionPass::Listener::watch(bool watched) {
    if (!socket_) return;
    if (watched) {
        pass_.poller_.watch(*socket_, *this, shared_ ? shared_listener_interest : listener_interest);
    } else {
        pass_.poller_.forget(*socket_);
    }
}

void ConnectionPass::Listener::close() {
    if (!socket_) return;
    // Out of this loop's wait before the socket can close; the last holder closes it.
    std::shared_ptr<net::Socket> held = std::move(socket_);
    if (shared_) {
        // Other loops let go on their own threads: the last release of the shared
        // pointer, which orders every loop's use before it, closes the socket.
        pass_.poller_.forget(*held);
        return;
    }
    // One loop: the holders are on this thread, and a failed close is seen.
    bool last = held.use_count() == 1;
    if (last) {
        pass_.poller_.forget_closing(*held);
        held->close();
    } else {
        pass_.poller_.forget(*held);
    }
}

void ConnectionPass::Listener::ready(const Readiness& readiness) {
    if (pass_.ending_) return;
    if (readiness.readable && pass_.accepting() && pass_.accept_waiting(*this) && shared_ && socket_ &&
        pass_.connections_.size() - pass_.connections_.count(ConnectionState::half_closed) > 1) {
        // A loop that holds other connections gives the next one to another loop; one
        // that holds none but those ending keeps its turn, so that a client that opens
        // one connection after another stays on a loop whose caches are warm.
        pass_.poller_.take_turn(*socket_);
    }
    if (readiness.exceptional && !exceptional()) pass_.ending_ = true;
}

ConnectionPass::ConnectionPass(Poller& poller, OutboundConnections::FailureReport report)
    : poller_(poller),
      relay_(poller_, connections_),
      outbound_(poller_, connections_, relay_, descriptors_, std::move(report)),
      accept_guard_(descriptors_) {}

ConnectionPass::Outcome ConnectionPass::run(Loop& loop) {
    if (sys::take_log_reopen_request()) log::reopen_file();
    loop.before_wait();
    if (descriptors_.resume_due(sys::monotonic_seconds())) outbound_.resume();
    if (descriptors_.listeners_back(outbound_.waiting())) loop.watch_listeners(true);
    double wait_seconds = loop.wait_seconds();
    std::uint64_t closed_before = connections_.closed();
    poller_.wait(wait_seconds);
    if (poller_.interrupted()) return Outcome::interrupted;
    if (ending_) return Outcome::listener_ended;
    outbound_.serve();
    std::size_t pairs_before = relay_.size();
    relay_.serve();
    // Pairs that ended gave their descriptors back: accepting need not wait out its pause.
    if (relay_.size() < pairs_before) descriptors_.gave_back();
    // What the relay gave back goes to the connections that wait for a descriptor.
    if (outbound_.waiting()) outbound_.retry_waiting();
    if (descriptors_.listeners_out(outbound_.waiting())) loop.watch_listeners(false);
    if (connections_.closed() != closed_before) descriptors_.closed_connections();
    return Outcome::go_on;
}

bool ConnectionPass::accepting() const noexcept {
    return descriptors_.accepting(outbound_.waiting());
}

bool ConnectionPass::accept_waiting(Listener& listener) {
    // A connection whose outbound side finds no descriptor pauses accepting, and so
    // stops the batch: those after it would find none either.
    bool taken = false;
    accept_guard_.accept_waiting(listener.socket(), listener.accept_failure_, listener.value_,
                                 [&](net::Accepted&& accepted) {
                                     taken = true;
                                     listener.take(std::move(accepted));
                                 });
    return taken;
}

void ConnectionPass::end(Loop& loop) {
    end({{*this, loop}});
}

void ConnectionPass::end(const std::vector<Member>& loops) {
    log::debug("exited loop");
    log::info("shutting down listening sockets");
    for (const Member& member : loops) member.loop.close_listeners();
    for (const Member& member : loops) member.pass.outbound_.close_all();
    log::info("shutting down socket pairs");
    for (const Member& member : loops) member.pass.relay_.close_all();
}

}  // namespace tarvex
