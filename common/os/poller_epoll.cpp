#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "common/error.h"
#include "common/os/interrupt_posix.h"
#include "common/os/poller.h"
#include "common/os/ready_list.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

std::uint32_t epoll_events_for(Interest interest) {
    std::uint32_t events = 0;
    if (interest.read) events |= EPOLLIN;
    if (interest.write || interest.connect) events |= EPOLLOUT;
    if (interest.shared) return events | EPOLLEXCLUSIVE;
    if (interest.exceptional) events |= EPOLLPRI;
    return events;
}

// The keys of the wake-up eventfd and of the console interrupt's descriptor; no socket
// descriptor reaches them.
constexpr std::uint64_t wake_key = ~std::uint64_t{0};
constexpr std::uint64_t interrupt_key = wake_key - 1;

}  // namespace

// Level-triggered epoll gives the same report as poll over the whole set each pass.
// Error and hang-up are reported for every registered descriptor, asked for or not.
struct Poller::Impl {
    struct Entry {
        ReadyHandler* handler;
        Interest interest;
    };

    int epoll_fd = -1;
    int wake_fd = -1;
    // A wake while the loop is busy needs no eventfd: the next wait sees wake_asked and
    // does not sleep. Only a wait that may be asleep is woken through the eventfd.
    // Sequentially consistent, so that a wake either sees the wait coming or the wait
    // sees the wake.
    std::atomic<bool> wake_asked{false};
    std::atomic<bool> waiting{false};
    bool interrupted = false;  // the last wait ended for the console interrupt
    std::unordered_map<int, Entry> watched;
    // Level-triggered: whatever does not fit in one wait is reported again by the next.
    std::vector<epoll_event> events = std::vector<epoll_event>(1024);
    ReadyList ready;

    Impl() : epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_fd < 0) throw SystemError("epoll_create1", errno);
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            int error_number = errno;
            ::close(epoll_fd);
            throw SystemError("eventfd", error_number);
        }
        int interrupt_fd = sys::console_interrupt_descriptor();
        if (!add_own(wake_fd, wake_key) || (interrupt_fd >= 0 && !add_own(interrupt_fd, interrupt_key))) {
            int error_number = errno;
            ::close(wake_fd);
            ::close(epoll_fd);
            throw SystemError("epoll_ctl", error_number);
        }
    }

    // Level-triggered: the interrupt's descriptor, never drained here, is reported by
    // every wait until the interrupt is cleared.
    bool add_own(int fd, std::uint64_t key) noexcept {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    ~Impl() {
        ::close(wake_fd);
        ::close(epoll_fd);
    }

    void control(int operation, int fd, Interest interest) {
        epoll_event event{};
        event.events = epoll_events_for(interest);
        // epoll hands back only this; the descriptor leads to the entry.
        event.data.u64 = static_cast<std::uint32_t>(fd);
        if (::epoll_ctl(epoll_fd, operation, fd, &event) != 0) throw SystemError("epoll_ctl", errno);
    }

    Readiness readiness_of(const epoll_event& event) const {
        const Entry& entry = watched.at(static_cast<int>(event.data.u64));
        Readiness result;
        result.handler = entry.handler;
        bool hang_up_or_error = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
        result.readable = entry.interest.read && ((event.events & EPOLLIN) || hang_up_or_error);
        result.writable =
            (entry.interest.write || entry.interest.connect) && ((event.events & EPOLLOUT) || hang_up_or_error);
        result.exceptional = entry.interest.exceptional && (event.events & EPOLLPRI);
        // Hang-up alone is both directions ended in order, with bytes maybe still queued;
        // only an error (a reset, a failed connect) is a failure.
        result.failed = (event.events & EPOLLERR) != 0;
        return result;
    }

    // One read takes the whole count and rearms the eventfd.
    void drain_wake() noexcept {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof count);
    }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

void Poller::watch(const net::Socket& socket, ReadyHandler& handler, Interest interest) {
    int fd = static_cast<int>(socket.native());
    auto found = impl_->watched.find(fd);
    if (found == impl_->watched.end()) {
        impl_->control(EPOLL_CTL_ADD, fd, interest);
        impl_->watched.emplace(fd, Impl::Entry{&handler, interest});
        return;
    }
    if (!(found->second.interest == interest)) {
        // An exclusive registration cannot be changed (EINVAL): it is made anew.
        if (interest.shared || found->second.interest.shared) {
            epoll_event unused{};
            ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, &unused);
            impl_->watched.erase(found);
            impl_->control(EPOLL_CTL_ADD, fd, interest);
            impl_->watched.emplace(fd, Impl::Entry{&handler, interest});
            return;
        }
        impl_->control(EPOLL_CTL_MOD, fd, interest);
    }
    found->second = {&handler, interest};
}

void Poller::forget(const net::Socket& socket) noexcept {
    int fd = static_cast<int>(socket.native());
    auto found = impl_->watched.find(fd);
    if (found == impl_->watched.end()) return;
    epoll_event unused{};
    ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, &unused);
    impl_->watched.erase(found);
    impl_->ready.withdraw(static_cast<std::uint64_t>(fd));
}

void Poller::forget_closing(const net::Socket& socket) noexcept {
    // The descriptor is not shared with another process (every socket is close-on-exec),
    // so its close takes it out of the epoll set: no EPOLL_CTL_DEL needed.
    int fd = static_cast<int>(socket.native());
    impl_->watched.erase(fd);
    impl_->ready.withdraw(static_cast<std::uint64_t>(fd));
}

void Poller::take_turn(const net::Socket& socket) {
    int fd = static_cast<int>(socket.native());
    auto found = impl_->watched.find(fd);
    if (found == impl_->watched.end() || !found->second.interest.shared) return;
    epoll_event unused{};
    ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, &unused);
    try {
        impl_->control(EPOLL_CTL_ADD, fd, found->second.interest);
    } catch (const SystemError&) {
        impl_->watched.erase(found);  // as the system has it now: not watched
        throw;
    }
}

bool Poller::empty() const noexcept {
    return impl_->watched.empty();
}

bool Poller::interrupted() const noexcept {
    return impl_->interrupted;
}

const std::vector<Readiness>& Poller::wait(double timeout_seconds) {
    impl_->ready.clear();
    impl_->interrupted = sys::console_interrupt_requested();
    if (impl_->interrupted) return impl_->ready.hand_out();
    int timeout_ms = static_cast<int>(timeout_seconds * 1000.0);
    impl_->waiting = true;
    if (impl_->wake_asked.exchange(false)) timeout_ms = 0;
    int count = 0;
    // Another signal resumes the wait; a log reopen or the console interrupt ends it.
    do {
        count = ::epoll_wait(impl_->epoll_fd, impl_->events.data(), static_cast<int>(impl_->events.size()), timeout_ms);
    } while (count < 0 && errno == EINTR && !sys::log_reopen_requested() && !sys::console_interrupt_requested());
    int error_number = errno;
    impl_->waiting = false;
    if (count < 0 && error_number != EINTR) throw SystemError("epoll_wait", error_number);
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = impl_->events[static_cast<std::size_t>(i)];
        if (event.data.u64 == wake_key) {
            // This wait has answered every wake so far.
            impl_->wake_asked = false;
            impl_->drain_wake();
            continue;
        }
        if (event.data.u64 == interrupt_key) continue;  // the flag below tells
        Readiness readiness = impl_->readiness_of(event);
        if (readiness.any()) impl_->ready.add(readiness, event.data.u64);
    }
    // The interrupt ends the loop: nothing that this wait found is served.
    impl_->interrupted = sys::console_interrupt_requested();
    if (impl_->interrupted) impl_->ready.clear();
    return impl_->ready.hand_out();
}

void Poller::wake() noexcept {
    impl_->wake_asked = true;
    if (!impl_->waiting) return;
    std::uint64_t one = 1;
    // A full counter already wakes the wait; nothing more to do then.
    [[maybe_unused]] ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace tarvex
