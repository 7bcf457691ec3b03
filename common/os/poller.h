#pragma once

// The readiness wait. Sockets are registered with what the loop wants to know of them
// and the handler that is told, and stay registered until changed, so a wait costs in
// proportion to the sockets that are ready, not to all of them. What it reports:
//   readable    data arrived, the peer ended its side, or the connection failed
//               (a listener: a connection waits to be accepted);
//   writable    there is room to send;
//   exceptional out-of-band (urgent) data is pending; hang-up and error are not.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/os/net.h"

namespace tarvex {

//   failed      the connection failed (reset) or a connect failed. Reported for every
//               watched socket, also one that asks for nothing else: a pair side that
//               is no longer read still notices its peer's reset.
// A connecting socket asks for `connect`: it turns writable when the connect completes
// and failed when it fails (Winsock's poll does not report that by itself).
// A listener that the waits of several loops watch at once (each with a poller of its
// own) is `shared`: where the system can, a connection that arrives wakes one waiting
// loop, not every one (Linux: EPOLLEXCLUSIVE, which takes no urgent-data interest, so
// `exceptional` is not asked for then; Windows: every loop's poll sees it, and the
// loops that come late find nothing to accept). A shared socket is forgotten, never
// forget_closing: it closes once every loop has forgotten it.

struct Interest {
    bool read = false;
    bool write = false;
    bool exceptional = false;
    bool connect = false;
    bool shared = false;

    bool operator==(const Interest&) const = default;
};

class ReadyHandler;

struct Readiness {
    ReadyHandler* handler = nullptr;  // the one the socket was registered with
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
    bool failed = false;

    bool any() const noexcept { return readable || writable || exceptional || failed; }
};

// What a registration is told: each registration has its own, for as long as it is
// registered (a listener, one side of a connection, the loop's own sockets).
class ReadyHandler {
   public:
    virtual void ready(const Readiness& readiness) = 0;

   protected:
    ~ReadyHandler() = default;
};

class Poller {
   public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Registers or changes a socket; `handler` is told of its readiness and must outlive
    // the registration. An empty interest keeps the socket registered for failure alone.
    // Throws SystemError.
    void watch(const net::Socket& socket, ReadyHandler& handler, Interest interest);
    // Stops watching a socket that stays open; unknown sockets are ignored.
    void forget(const net::Socket& socket) noexcept;
    // Drops a socket that its caller closes next, with no system call where closing
    // takes it out of the wait anyway. Every watched socket is dropped one way or the
    // other before it is closed, so a descriptor the system reuses never inherits a
    // stale registration.
    void forget_closing(const net::Socket& socket) noexcept;
    // A shared socket that this loop has just taken a connection from: the next ones
    // wake the other waiting loops first (Linux: its registration goes to the back of
    // the socket's queue of exclusive waiters, which are woken in order, so that
    // connections that come at once spread over the loops instead of piling on the one
    // that is back in its wait first; Windows: every loop's poll sees each anyway).
    // Throws SystemError when it cannot be registered again.
    void take_turn(const net::Socket& socket);
    // True when no socket is registered.
    bool empty() const noexcept;

    // Waits up to timeout_seconds for any registered socket to be ready (only the
    // conditions asked for, and failures), hands each ready one to its handler, in the
    // order the system reported them, and returns what it handed out. A handler may
    // watch and forget sockets; one forgotten then is handed nothing more in this wait.
    // Returns early, maybe with nothing ready, after wake(); the epoll poller also when
    // the log reopen signal (SIGHUP) arrives. On Windows a log reopen request is seen
    // when the wait ends.
    // The console interrupt is an event of the wait: once it has arrived (before the
    // wait or during it), the wait returns at once, hands out nothing, and interrupted()
    // says so; the loop ends there. The interrupt wakes a waiting wait at once.
    // Throws SystemError when the wait fails.
    const std::vector<Readiness>& wait(double timeout_seconds);
    // True when the last wait ended for the console interrupt.
    bool interrupted() const noexcept;
    // Makes the current or the next wait return at once. Safe from any thread.
    void wake() noexcept;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex
