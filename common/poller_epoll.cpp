/*
 * Implements the Poller on Linux with one level-triggered epoll instance. watch keeps a map from
 * descriptor to token and interest in step with the kernel's set, adding, modifying or removing
 * through epoll_ctl, and forget removes both. wait blocks in epoll_wait and maps each event back
 * to its entry through the descriptor stored in the event data. It keeps only the conditions that
 * entry asked for, in a result vector reused across calls.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "common/error.h"
#include "common/interrupt_posix.h"
#include "common/poller.h"
#include "common/system.h"

namespace tarvex {

namespace {

// Translates the interest into epoll flags; hang-up and error need no flag, as epoll reports them
// in any case.
std::uint32_t epoll_events_for(Interest interest) {
    std::uint32_t events = 0;
    if (interest.read) events |= EPOLLIN;
    if (interest.write) events |= EPOLLOUT;
    if (interest.exceptional) events |= EPOLLPRI;
    return events;
}

}  // namespace

// Level-triggered epoll gives the same report as poll over the whole set each pass.
struct Poller::Impl {
    struct Entry {
        std::uint64_t token;
        Interest interest;
    };

    int epoll_fd = -1;
    // Keyed by descriptor; the stored token is the caller's, not the value handed to epoll.
    std::unordered_map<int, Entry> watched;
    // Level-triggered: whatever does not fit in one wait is reported again by the next.
    std::vector<epoll_event> events = std::vector<epoll_event>(1024);
    std::vector<Readiness> ready;

    Impl() : epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_fd < 0) throw SystemError("epoll_create1", errno);
    }
    ~Impl() { ::close(epoll_fd); }

    // Throws SystemError with errno on failure, and watch changes the map only after this returns,
    // so a failed call leaves watched as it was.
    void control(int operation, int fd, std::uint64_t token, Interest interest) {
        epoll_event event{};
        event.events = epoll_events_for(interest);
        event.data.u64 = token;
        if (::epoll_ctl(epoll_fd, operation, fd, &event) != 0) throw SystemError("epoll_ctl", errno);
    }

    Readiness readiness_of(const epoll_event& event) const {
        const Entry& entry = watched.at(fd_for_token_lookup(event));
        Readiness result;
        result.token = entry.token;
        // Hang-up or error counts as readable and writable when asked for, so the loop's next
        // receive or send is made and meets the condition itself.
        bool hang_up_or_error = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
        result.readable = entry.interest.read && ((event.events & EPOLLIN) || hang_up_or_error);
        result.writable = entry.interest.write && ((event.events & EPOLLOUT) || hang_up_or_error);
        result.exceptional = entry.interest.exceptional && (event.events & EPOLLPRI);
        return result;
    }

    // epoll hands back only the token; the descriptor is kept beside it for the lookup.
    static int fd_for_token_lookup(const epoll_event& event) { return static_cast<int>(event.data.u64 >> 32); }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

void Poller::watch(const net::Socket& socket, std::uint64_t token, Interest interest) {
    int fd = static_cast<int>(socket.native());
    // The descriptor rides in the upper half of epoll's data so that readiness maps
    // back to the entry without a second table.
    std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32);
    auto found = impl_->watched.find(fd);
    if (interest.none()) {
        if (found != impl_->watched.end()) forget(socket);
        return;
    }
    if (found == impl_->watched.end()) {
        impl_->control(EPOLL_CTL_ADD, fd, key, interest);
        impl_->watched.emplace(fd, Impl::Entry{token, interest});
    } else if (!(found->second.interest == interest) || found->second.token != token) {
        // Reached when either the token or the interest differs; a call that repeats the current
        // registration makes no system call.
        impl_->control(EPOLL_CTL_MOD, fd, key, interest);
        found->second = {token, interest};
    }
}

void Poller::forget(const net::Socket& socket) noexcept {
    int fd = static_cast<int>(socket.native());
    auto found = impl_->watched.find(fd);
    if (found == impl_->watched.end()) return;
    // The result of the removal is ignored since forget is noexcept; the map entry is erased
    // either way.
    epoll_event unused{};
    ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, &unused);
    impl_->watched.erase(found);
}

bool Poller::empty() const noexcept { return impl_->watched.empty(); }

const std::vector<Readiness>& Poller::wait(double timeout_seconds) {
    sys::throw_if_console_interrupted();
    impl_->ready.clear();
    // Truncates to whole milliseconds: 0.25 gives 250, and 0.0009 gives 0, which only checks and
    // returns at once.
    int timeout_ms = static_cast<int>(timeout_seconds * 1000.0);
    int count = sys::resume_interrupted([&] {
        return ::epoll_wait(impl_->epoll_fd, impl_->events.data(), static_cast<int>(impl_->events.size()), timeout_ms);
    });
    if (count < 0) throw SystemError("epoll_wait", errno);
    for (int i = 0; i < count; ++i) {
        Readiness readiness = impl_->readiness_of(impl_->events[static_cast<std::size_t>(i)]);
        // An event with none of the asked-for conditions is dropped, e.g. a hang-up on a socket
        // watched only for exceptional data.
        if (readiness.readable || readiness.writable || readiness.exceptional) impl_->ready.push_back(readiness);
    }
    return impl_->ready;
}

}  // namespace tarvex
