// Windows: the readiness wait over WSAPoll, which takes any number of sockets (select
// stops at FD_SETSIZE, 64 by default). The array of poll entries is kept between waits
// and changed in place by watch and forget.
//
// WSAPoll cannot be interrupted by a signal: the console interrupt's handler (or the
// service's stop control) runs on a thread of its own, sets the flag and wakes every
// poller of the process through its wake-up socket (interrupt_windows.h); the wait then
// ends as interrupted. The wait goes in slices and looks at the flag between them too.
// Windows rejects POLLPRI in the requested events (WSAEINVAL); urgent data is asked for
// as POLLRDBAND. Hang-up and error are reported whether asked for or not.
//
// POLLHUP comes as soon as the peer has ended its side (often without POLLRDNORM), and
// stays. It makes a socket readable, so that the receive sees the end of stream; it does
// not make it writable: a half-closed peer still reads, and a send that waits for room
// there would otherwise be woken at once, again and again. A reset connection reports
// POLLERR (with POLLWRNORM), which does count as writable, so the send sees the failure.
//
// WSAPoll on Windows before 10 2004 never reports a failed connect; select() does, in
// its except set. Connecting sockets are therefore also checked with select() after
// each slice, and the slices are short while any connect is under way.
//
// The wake-up is a UDP socket on 127.0.0.1 connected to itself: wake() sends it a
// datagram, which ends the current poll. It holds the first poll entry for good.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "common/os/interrupt_windows.h"
#include "common/os/poller.h"
#include "common/os/ready_list.h"
#include "common/os/sockets.h"
#include "common/os/system.h"
#include "common/os/windows_api.h"

namespace tarvex {

namespace {

constexpr double slice_seconds = 0.25;
constexpr double connecting_slice_seconds = 0.05;

// Every poller's wake-up socket, for the console interrupt to wake; a poller leaves it
// before its socket closes.
std::mutex live_wake_sockets_mutex;
std::unordered_set<SOCKET>& live_wake_sockets() {
    static std::unordered_set<SOCKET>& sockets = *new std::unordered_set<SOCKET>;
    return sockets;
}

void send_wake(SOCKET wake_socket) noexcept {
    char datagram = 1;
    // A full queue already wakes the wait; nothing more to do then.
    ::send(wake_socket, &datagram, 1, 0);
}

short poll_events_for(Interest interest) {
    int events = 0;
    if (interest.read) events |= POLLRDNORM;
    if (interest.write || interest.connect) events |= POLLWRNORM;
    if (interest.exceptional) events |= POLLRDBAND;
    return static_cast<short>(events);
}

}  // namespace

struct Poller::Impl {
    struct Entry {
        ReadyHandler* handler;
        Interest interest;
    };

    // entries[i] belongs to fds[i]; position maps a socket to its index. Index 0 is the
    // wake-up socket's, which has no entry in position.
    std::vector<WSAPOLLFD> fds;
    std::vector<Entry> entries;
    std::unordered_map<SOCKET, std::size_t> position;
    ReadyList ready;
    SOCKET wake_socket = INVALID_SOCKET;
    std::size_t connecting = 0;  // entries that ask for `connect`
    bool interrupted = false;    // the last wait ended for the console interrupt

    Impl() {
        wake_socket = open_wake_socket();
        WSAPOLLFD entry{};
        entry.fd = wake_socket;
        entry.events = POLLRDNORM;
        fds.push_back(entry);
        entries.push_back({nullptr, {}});
        std::lock_guard<std::mutex> lock(live_wake_sockets_mutex);
        live_wake_sockets().insert(wake_socket);
    }
    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(live_wake_sockets_mutex);
            live_wake_sockets().erase(wake_socket);
        }
        ::closesocket(wake_socket);
    }

    static SOCKET open_wake_socket() {
        SOCKET handle = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (handle == INVALID_SOCKET) throw SystemError("wake-up socket", ::WSAGetLastError());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = static_cast<int>(sizeof address);
        u_long non_blocking = 1;
        if (::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::ioctlsocket(handle, static_cast<long>(FIONBIO), &non_blocking) != 0) {
            int code = ::WSAGetLastError();
            ::closesocket(handle);
            throw SystemError("wake-up socket", code);
        }
        return handle;
    }

    void drain_wake() noexcept {
        char datagram[16];
        while (::recv(wake_socket, datagram, static_cast<int>(sizeof datagram), 0) > 0) {
        }
    }

    Readiness readiness_of(std::size_t index) const {
        const Entry& entry = entries[index];
        int events = fds[index].revents;
        // A socket closed while watched is a fault of the caller; reporting it ready lets
        // the caller's own call fail with the real error.
        bool failed = (events & (POLLERR | POLLNVAL)) != 0;
        Readiness result;
        result.handler = entry.handler;
        result.readable = entry.interest.read && ((events & (POLLRDNORM | POLLHUP)) || failed);
        result.writable = (entry.interest.write || entry.interest.connect) && ((events & POLLWRNORM) || failed);
        result.exceptional = entry.interest.exceptional && (events & (POLLRDBAND | POLLPRI));
        result.failed = failed;
        return result;
    }

    // Marks as failed (POLLERR) the connecting sockets that select() finds in its except
    // set; returns how many it marked that the poll had not reported.
    int mark_failed_connects() {
        int marked = 0;
        fd_set failed;
        std::vector<std::size_t> indexes;
        for (std::size_t first = 1; first < fds.size();) {
            FD_ZERO(&failed);
            indexes.clear();
            for (; first < fds.size() && failed.fd_count < FD_SETSIZE; ++first) {
                if (!entries[first].interest.connect) continue;
                FD_SET(fds[first].fd, &failed);
                indexes.push_back(first);
            }
            if (indexes.empty()) break;
            timeval now{0, 0};
            if (::select(0, nullptr, nullptr, &failed, &now) <= 0) continue;
            for (std::size_t index : indexes) {
                if (!FD_ISSET(fds[index].fd, &failed)) continue;
                if (fds[index].revents == 0) ++marked;
                fds[index].revents = static_cast<short>(fds[index].revents | POLLERR);
            }
        }
        return marked;
    }

    void erase(std::size_t index) {
        if (entries[index].interest.connect) --connecting;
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

Poller::Poller() {
    net::ensure_initialized();  // the poller may be the first user of Winsock
    impl_ = std::make_unique<Impl>();
}
Poller::~Poller() = default;

void Poller::watch(const net::Socket& socket, ReadyHandler& handler, Interest interest) {
    SOCKET handle = static_cast<SOCKET>(socket.native());
    auto found = impl_->position.find(handle);
    if (found == impl_->position.end()) {
        WSAPOLLFD entry{};
        entry.fd = handle;
        entry.events = poll_events_for(interest);
        impl_->position.emplace(handle, impl_->fds.size());
        impl_->fds.push_back(entry);
        impl_->entries.push_back({&handler, interest});
    } else {
        if (impl_->entries[found->second].interest.connect) --impl_->connecting;
        impl_->fds[found->second].events = poll_events_for(interest);
        impl_->entries[found->second] = {&handler, interest};
    }
    if (interest.connect) ++impl_->connecting;
}

void Poller::forget(const net::Socket& socket) noexcept {
    auto found = impl_->position.find(static_cast<SOCKET>(socket.native()));
    if (found == impl_->position.end()) return;
    impl_->erase(found->second);
    impl_->ready.withdraw(static_cast<std::uint64_t>(socket.native()));
}

void Poller::forget_closing(const net::Socket& socket) noexcept {
    forget(socket);
}

void Poller::take_turn(const net::Socket&) {}

bool Poller::empty() const noexcept {
    return impl_->fds.size() == 1;
}

bool Poller::interrupted() const noexcept {
    return impl_->interrupted;
}

const std::vector<Readiness>& Poller::wait(double timeout_seconds) {
    impl_->ready.clear();
    impl_->interrupted = sys::console_interrupt_requested();
    if (impl_->interrupted) return impl_->ready.hand_out();
    double deadline = sys::monotonic_seconds() + timeout_seconds;
    int count = 0;
    for (;;) {
        double slice = impl_->connecting > 0 ? connecting_slice_seconds : slice_seconds;
        double left = std::max(0.0, deadline - sys::monotonic_seconds());
        int slice_ms = static_cast<int>(std::ceil(std::min(left, slice) * 1000.0));
        count = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), slice_ms);
        if (count == SOCKET_ERROR) throw SystemError("WSAPoll", ::WSAGetLastError());
        if (impl_->connecting > 0) count += impl_->mark_failed_connects();
        // The interrupt ends the loop: nothing that this wait found is served.
        if (sys::console_interrupt_requested()) {
            impl_->interrupted = true;
            return impl_->ready.hand_out();
        }
        if (count > 0 || left <= slice) break;
    }
    if (impl_->fds[0].revents != 0) {
        impl_->drain_wake();
        impl_->fds[0].revents = 0;
        --count;
    }
    for (std::size_t i = 1; i < impl_->fds.size() && count > 0; ++i) {
        if (impl_->fds[i].revents == 0) continue;
        --count;
        Readiness readiness = impl_->readiness_of(i);
        if (readiness.any()) impl_->ready.add(readiness, static_cast<std::uint64_t>(impl_->fds[i].fd));
    }
    return impl_->ready.hand_out();
}

void Poller::wake() noexcept {
    send_wake(impl_->wake_socket);
}

void wake_pollers_for_console_interrupt() noexcept {
    std::lock_guard<std::mutex> lock(live_wake_sockets_mutex);
    for (SOCKET wake_socket : live_wake_sockets()) send_wake(wake_socket);
}

}  // namespace tarvex
