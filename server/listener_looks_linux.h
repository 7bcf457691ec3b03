#pragma once

// Linux: what the listener notices (server/listener_events_linux.cpp) read of the host
// besides the kernel's reports: the listings that stand in for the reports on a host
// whose rate of connections makes them dearer (server/listener_watch.h), and the TCP
// counters that tell that rate. Each keeps the descriptor it reads through, so that a
// look needs none of its own while the server is out of them.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/os/net.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

// The TCP counters of this network namespace (its /proc/net/snmp), kept open: each read
// from the start gives them as they are now.
class TcpCounters {
   public:
    TcpCounters();
    ~TcpCounters();
    TcpCounters(const TcpCounters&) = delete;
    TcpCounters& operator=(const TcpCounters&) = delete;

    // The connections opened so far, or nullopt when they cannot be read: then the watch
    // stays as it is.
    std::optional<std::uint64_t> connections_opened();

   private:
    int fd_;
};

// The cookies of this network namespace's IPv4 TCP listeners and UDP service sockets,
// by a dump of each on a NETLINK_SOCK_DIAG socket kept for it: the look that stands in
// for the notices.
class ListenerListing {
   public:
    // Opens the socket. Throws SystemError.
    ListenerListing();

    // The cookies, ascending. Throws SystemError, for a reply it cannot read too; the
    // socket then goes with its unread rest, and the next call opens another.
    std::vector<std::uint64_t> cookies();

   private:
    void open();
    std::vector<std::uint64_t> listed_cookies();
    void list(DiagProtocol services);

    net::Socket socket_;
    std::vector<DiagListener> listed_;
    // Large enough that the kernel never truncates one of its dump messages.
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
};

}  // namespace tarvex
