// Windows: the readiness wait over WSAPoll, which takes any number of sockets (select
// stops at FD_SETSIZE, 64 by default). The array of poll entries is kept between waits
// and changed in place by watch and forget.
//
// WSAPoll cannot be interrupted by the console interrupt, whose handler runs on a thread
// of its own; the wait therefore goes in slices and looks at the flag between them.
// Windows rejects POLLPRI in the requested events (WSAEINVAL); urgent data is asked for
// as POLLRDBAND. Hang-up and error are reported whether asked for or not.
//
// POLLHUP comes as soon as the peer has ended its side (often without POLLRDNORM), and
// stays. It makes a socket readable, so that the receive sees the end of stream; it does
// not make it writable: a half-closed peer still reads, and a send that waits for room
// there would otherwise be woken at once, again and again. A reset connection reports
// POLLERR (with POLLWRNORM), which does count as writable, so the send sees the failure.

// Winsock's headers before windows.h.
// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/error.h"
#include "common/poller.h"
#include "common/system.h"

namespace tarvex {

namespace {

constexpr double slice_seconds = 0.25;

// WSAStartup is counted per process; the poller may be the first user of Winsock.
void ensure_winsock() {
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) throw SystemError("WSAStartup", status);
}

short poll_events_for(Interest interest) {
    int events = 0;
    if (interest.read) events |= POLLRDNORM;
    if (interest.write) events |= POLLWRNORM;
    if (interest.exceptional) events |= POLLRDBAND;
    return static_cast<short>(events);
}

}  // namespace

struct Poller::Impl {
    struct Entry {
        std::uint64_t token;
        Interest interest;
    };

    // entries[i] belongs to fds[i]; position maps a socket to its index.
    std::vector<WSAPOLLFD> fds;
    std::vector<Entry> entries;
    std::unordered_map<SOCKET, std::size_t> position;
    std::vector<Readiness> ready;

    Readiness readiness_of(std::size_t index) const {
        const Entry& entry = entries[index];
        int events = fds[index].revents;
        // A socket closed while watched is a fault of the caller; reporting it ready lets
        // the caller's own call fail with the real error.
        bool failed = (events & (POLLERR | POLLNVAL)) != 0;
        Readiness result;
        result.token = entry.token;
        result.readable = entry.interest.read && ((events & (POLLRDNORM | POLLHUP)) || failed);
        result.writable = entry.interest.write && ((events & POLLWRNORM) || failed);
        result.exceptional = entry.interest.exceptional && (events & (POLLRDBAND | POLLPRI));
        return result;
    }

    void erase(std::size_t index) {
        position.erase(fds[index].fd);
        std::size_t last = fds.size() - 1;
        if (index != last) {
            fds[index] = fds[last];
            entries[index] = entries[last];
            position[fds[index].fd] = index;
        }
        fds.pop_back();
        entries.pop_back();
    }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
    ensure_winsock();
}
Poller::~Poller() = default;

void Poller::watch(const net::Socket& socket, std::uint64_t token, Interest interest) {
    SOCKET handle = static_cast<SOCKET>(socket.native());
    auto found = impl_->position.find(handle);
    if (interest.none()) {
        if (found != impl_->position.end()) impl_->erase(found->second);
        return;
    }
    if (found == impl_->position.end()) {
        WSAPOLLFD entry{};
        entry.fd = handle;
        entry.events = poll_events_for(interest);
        impl_->position.emplace(handle, impl_->fds.size());
        impl_->fds.push_back(entry);
        impl_->entries.push_back({token, interest});
    } else {
        impl_->fds[found->second].events = poll_events_for(interest);
        impl_->entries[found->second] = {token, interest};
    }
}

void Poller::forget(const net::Socket& socket) noexcept {
    auto found = impl_->position.find(static_cast<SOCKET>(socket.native()));
    if (found != impl_->position.end()) impl_->erase(found->second);
}

bool Poller::empty() const noexcept {
    return impl_->fds.empty();
}

const std::vector<Readiness>& Poller::wait(double timeout_seconds) {
    sys::throw_if_console_interrupted();
    impl_->ready.clear();
    if (impl_->fds.empty()) {
        // WSAPoll refuses an empty array; waiting on nothing is a sleep.
        sys::sleep_seconds(timeout_seconds);
        return impl_->ready;
    }
    double deadline = sys::monotonic_seconds() + timeout_seconds;
    int count = 0;
    for (;;) {
        double left = std::max(0.0, deadline - sys::monotonic_seconds());
        int slice_ms = static_cast<int>(std::ceil(std::min(left, slice_seconds) * 1000.0));
        count = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), slice_ms);
        if (count == SOCKET_ERROR) throw SystemError("WSAPoll", ::WSAGetLastError());
        sys::throw_if_console_interrupted();
        if (count > 0 || left <= slice_seconds) break;
    }
    for (std::size_t i = 0; i < impl_->fds.size() && count > 0; ++i) {
        if (impl_->fds[i].revents == 0) continue;
        --count;
        Readiness readiness = impl_->readiness_of(i);
        if (readiness.readable || readiness.writable || readiness.exceptional) impl_->ready.push_back(readiness);
    }
    return impl_->ready;
}

}  // namespace tarvex
