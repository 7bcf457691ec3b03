#pragma once

// The readiness wait. Sockets are registered with what the loop wants to know of them
// and stay registered until changed, so a wait costs in proportion to the sockets that
// are ready, not to all of them. What it reports:
//   readable    data arrived, the peer ended its side, or the connection failed
//               (a listener: a connection waits to be accepted);
//   writable    there is room to send;
//   exceptional out-of-band (urgent) data is pending; hang-up and error are not.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/net.h"

namespace tarvex {

struct Interest {
    bool read = false;
    bool write = false;
    bool exceptional = false;

    bool none() const noexcept { return !read && !write && !exceptional; }
    bool operator==(const Interest&) const = default;
};

struct Readiness {
    std::uint64_t token = 0;
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
};

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Registers, changes or (for an empty interest) drops a socket. The token comes
    // back with its readiness. Throws SystemError.
    void watch(const net::Socket& socket, std::uint64_t token, Interest interest);
    // Drops a socket before it is closed; unknown sockets are ignored.
    void forget(const net::Socket& socket) noexcept;
    // True when no socket is registered.
    bool empty() const noexcept;

    // Waits up to timeout_seconds for any registered socket to be ready and returns
    // the ready ones (only the conditions asked for). Throws ConsoleInterrupt when the
    // console interrupt arrives, SystemError when the wait fails. May return early with
    // nothing ready when a log reopen is requested meanwhile.
    const std::vector<Readiness>& wait(double timeout_seconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex
