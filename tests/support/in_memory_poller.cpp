// The readiness wait of the in-memory system (in_memory_net.h): level-triggered over
// the sockets in memory, each ready registration handed to its own handler through the
// pollers' one ReadyList, in the order of the sockets' numbers.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "common/error.h"
#include "common/os/poller.h"
#include "common/os/ready_list.h"
#include "common/os/system.h"
#include "tests/support/in_memory_state.h"

namespace tarvex {

namespace {

using test::Link;
using State = test::InMemoryNet::State;

// What the system would report of a socket, before the interest filters it.
struct Events {
    bool in = false;
    bool out = false;
    bool urgent = false;
    bool error = false;
    bool hang_up = false;
};

// Listeners report only in (something to accept) and urgent (made exceptional); a socket with no
// connection yet reports nothing.
Events events_of(const State::Socket& socket) {
    Events events;
    if (socket.listener) {
        events.in = !socket.backlog.empty();
        events.urgent = socket.exceptional;
        return events;
    }
    if (!socket.link) return events;
    const Link& link = *socket.link;
    // Set by a reset or a refusal and cleared once the program reads it.
    events.error = link.pending_error != 0;
    switch (link.connect) {
        // A pending connect reports nothing more, so a wait on it reports nothing until the test
        // completes or refuses it.
        case Link::Connect::pending: return events;
        case Link::Connect::refused: events.hang_up = true; return events;
        case Link::Connect::established: break;
    }
    // End of stream and a shut receive side count as readable, so the program's receive runs and
    // returns 0.
    events.in = !link.inbound.empty() || link.peer_ended || link.program_shut_receive;
    // With room 0, e.g. after limit_room(0) or once a limit is used up, the socket is unwritable
    // until the test gives room again.
    events.out = !link.program_shut_send && !link.peer_reset && link.room > 0;
    events.urgent = link.urgent_at != std::string::npos;
    // Both directions ended, or reset: hang-up.
    events.hang_up = link.peer_reset || (link.peer_ended && link.program_shut_send);
    return events;
}

// As poller_epoll.cpp derives a readiness from an event.
Readiness readiness_of(const Events& events, Interest interest, ReadyHandler* handler) {
    Readiness result;
    result.handler = handler;
    bool hang_up_or_error = events.hang_up || events.error;
    // Hang-up and error set readable and writable for whichever interest is on, so the handler's
    // next call meets the failure; a refused connect with connect interest comes out writable and
    // failed.
    result.readable = interest.read && (events.in || hang_up_or_error);
    result.writable = (interest.write || interest.connect) && (events.out || hang_up_or_error);
    result.exceptional = interest.exceptional && events.urgent;
    // Reported regardless of the interest.
    result.failed = events.error;
    return result;
}

// A wait with nothing ready waits this long in real time for a wake from another
// thread (the resolver's) before its time-out passes on the clock.
constexpr auto wake_slice = std::chrono::milliseconds(5);

}  // namespace

struct Poller::Impl final : test::PollerRegistrations {
    struct Entry {
        ReadyHandler* handler;
        Interest interest;
    };

    // Ordered by socket number, which gives each round its order of handing out.
    std::map<net::Socket::native_type, Entry> watched;
    ReadyList ready;
    bool interrupted = false;
    std::mutex mutex;
    std::condition_variable woken;
    bool wake_asked = false;  // under mutex

    // Registers with the system so Socket::close can tell whether a closing socket is still
    // watched; the destructor uses the nullable lookup in case the system is already gone.
    Impl() { test::in_memory().pollers.insert(this); }
    ~Impl() {
        if (State* state = test::in_memory_state()) state->pollers.erase(this);
    }

    bool watches(net::Socket::native_type handle) const noexcept override { return watched.contains(handle); }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

void Poller::watch(const net::Socket& socket, ReadyHandler& handler, Interest interest) {
    State& state = test::in_memory();
    state.socket_of(socket, "epoll_ctl");
    if (state.failing_watches > 0) {
        --state.failing_watches;
        throw SystemError("epoll_ctl", ENOMEM);
    }
    // Watching an already watched socket replaces its handler and interest.
    impl_->watched[socket.native()] = {&handler, interest};
}

void Poller::forget(const net::Socket& socket) noexcept {
    if (impl_->watched.erase(socket.native()) > 0) impl_->ready.withdraw(socket.native());
}

void Poller::forget_closing(const net::Socket& socket) noexcept {
    forget(socket);
}

void Poller::take_turn(const net::Socket&) {}

bool Poller::empty() const noexcept {
    return impl_->watched.empty();
}

bool Poller::interrupted() const noexcept {
    return impl_->interrupted;
}

const std::vector<Readiness>& Poller::wait(double timeout_seconds) {
    State& state = test::in_memory();
    // Level-triggered: the last round is dropped and everything still ready is found again below.
    impl_->ready.clear();
    impl_->interrupted = sys::console_interrupt_requested();
    if (impl_->interrupted) return impl_->ready.hand_out();
    bool any_ready = false;
    for (const auto& [handle, entry] : impl_->watched) {
        const State::Socket* socket = state.find(handle);
        if (socket == nullptr) {
            // Recorded and skipped rather than thrown, so the rest of the round still runs.
            state.fault("socket " + std::to_string(handle) + " is registered with a wait but not open");
            continue;
        }
        Readiness readiness = readiness_of(events_of(*socket), entry.interest, entry.handler);
        if (!readiness.any()) continue;
        impl_->ready.add(readiness, handle);
        any_ready = true;
    }
    {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        // A wake asked for before this point is consumed here, so it ends exactly one wait.
        bool woken = std::exchange(impl_->wake_asked, false);
        if (!woken && !any_ready) {
            woken = impl_->woken.wait_for(lock, wake_slice, [this] { return impl_->wake_asked; });
            impl_->wake_asked = false;
            // Only a wait that found nothing and was not woken moves the clock, by its whole
            // time-out: wait(2.5) with nothing ready puts now() 2.5 seconds later.
            if (!woken) state.clock += timeout_seconds;
        }
    }
    return impl_->ready.hand_out();
}

void Poller::wake() noexcept {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->wake_asked = true;
    }
    // The flag is set under the lock, so a wake that comes before the wait begins is not lost.
    impl_->woken.notify_all();
}

}  // namespace tarvex
