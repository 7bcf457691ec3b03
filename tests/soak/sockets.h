/*
 * Small wrappers over the socket calls the soak driver makes for itself. make_address turns host
 * text and a port into an Address holding the sockaddr, its length and printable text;
 * open_listener binds (and normally listens on) such an address; and reset_close closes a socket
 * so that the peer sees a reset. Any failure here ends the run through die.
 */
#pragma once

// The system calls of the driver's own sockets.

#include "basics.h"

namespace soak {

inline void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;
};

inline Address make_address(const std::string& host, int port) {
    Address address;
    // Any colon means IPv6, written as [host]:port in the text; otherwise IPv4, written as
    // host:port.
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) die("bad address " + host);
        address.length = sizeof v6;
        address.text = "[" + host + "]:" + std::to_string(port);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) die("bad address " + host);
        address.length = sizeof v4;
        address.text = host + ":" + std::to_string(port);
    }
    return address;
}

inline int open_listener(const Address& address, bool listen_too = true) {
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    // SO_REUSEADDR is set only for real listeners; a holder that only binds goes without it.
    if (listen_too) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPv6 sockets are made IPv6-only, so they never take the matching IPv4 port as well.
    if (address.storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        die("bind " + address.text + ": " + std::strerror(errno));
    }
    if (listen_too && ::listen(fd, 4096) != 0) die("listen " + address.text + ": " + std::strerror(errno));
    return fd;
}

inline void reset_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace soak
