#pragma once

// Word from the OS that a listener has gone, so that a bridge can let go of its port at
// once instead of at the next scan. Linux has it (the socket-diagnostics destroy group);
// elsewhere there is none and the scans alone follow the services. Where the word costs
// the host more than listing the listeners every few milliseconds would (a host that ends
// connections by the thousand a second: server/listener_watch.h), the same is told from
// such listings, which the loop asks for at the times next_look gives.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/os/net.h"

namespace tarvex {

class ListenerEvents {
   public:
    virtual ~ListenerEvents() = default;

    // Turns readable when notifications wait; the loop watches it for reading.
    virtual const net::Socket& socket() const = 0;
    // From now on, tells of the end of these IPv4 listeners (TCP listeners and UDP service
    // sockets alike): those with one of these cookies (as the last listing named them) on
    // one of these ports (ascending; the ports that have a bridge of either protocol). Where the OS has too little room
    // to sort the reports by port, it passes more of them on and the cookies sort them. Where it has no room at all,
    // what was followed before stays followed, which is said once as an error, and each later call tries again until
    // the ports fit. Throws SystemError.
    virtual void follow(const std::vector<int>& ports, const std::vector<std::uint64_t>& cookies) = 0;
    // Reads the notifications that wait, without waiting. True when a followed listener
    // ended, or when notifications were lost (the OS had no room for them): then only a
    // listing tells what is left. Throws SystemError.
    virtual bool drain() = 0;
    // When look() is due next, in the loop's monotonic seconds: +infinity while the word
    // comes through socket() alone.
    virtual double next_look() const { return std::numeric_limits<double>::infinity(); }
    // Called once next_look() has come: what drain() tells, found by listing the followed
    // listeners instead. Throws SystemError.
    virtual bool look() { return false; }
    // The cookies of the followed listeners whose end drain() has read since the last
    // call, where the OS names them (none elsewhere): what lets a bridge go when no
    // listing can be had (the server out of descriptors).
    virtual std::vector<std::uint64_t> take_ended() { return {}; }
};

// This host's notifications, or nullptr where there are none: none on Windows, and none
// where the OS refuses them (an old kernel, a seccomp profile), which is said once at
// INFO. The server then follows its services by scans alone.
std::unique_ptr<ListenerEvents> system_listener_events();

}  // namespace tarvex
