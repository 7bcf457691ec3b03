// Linux: the listener notices' own reads of the host, each through a descriptor kept
// for it.

#include "server/listener_looks_linux.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/os/interrupt_posix.h"
#include "server/listener_watch.h"

namespace tarvex {

TcpCounters::TcpCounters() : fd_(::open("/proc/net/snmp", O_RDONLY | O_CLOEXEC)) {}

TcpCounters::~TcpCounters() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> TcpCounters::connections_opened() {
    if (fd_ < 0) return std::nullopt;
    std::string text;
    char block[4096];
    for (;;) {
        auto at = static_cast<off_t>(text.size());
        ssize_t got = sys::resume_interrupted([&] { return ::pread(fd_, block, sizeof block, at); });
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    return tcp_connections_opened(text);
}

ListenerListing::ListenerListing() {
    open();
}

std::vector<std::uint64_t> ListenerListing::cookies() {
    if (!socket_.is_open()) open();
    try {
        return listed_cookies();
    } catch (const ParseError& failure) {
        socket_.close();
        throw SystemError(std::string("read sock_diag listing: ") + failure.what(), EPROTO);
    } catch (...) {
        // The rest of a dump cut short would be read as the next one's start.
        socket_.close();
        throw;
    }
}

void ListenerListing::open() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
    socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
}

// The IPv4 TCP listeners and the IPv4 UDP service sockets (not connected): the bridged
// ports' services of both protocols.
std::vector<std::uint64_t> ListenerListing::listed_cookies() {
    listed_.clear();
    list(DiagProtocol::tcp);
    list(DiagProtocol::udp);
    std::vector<std::uint64_t> cookies;
    cookies.reserve(listed_.size());
    for (const DiagListener& listener : listed_) cookies.push_back(listener.cookie);
    std::sort(cookies.begin(), cookies.end());
    return cookies;
}

void ListenerListing::list(DiagProtocol services) {
    dump_services(static_cast<int>(socket_.native()), AF_INET, services, buffer_, listed_);
}

}  // namespace tarvex
