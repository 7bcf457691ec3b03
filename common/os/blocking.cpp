// The blocking calls of tests and tools, portable over the calls of each OS.

#include "common/os/blocking.h"

#include "common/os/sockets.h"

namespace tarvex::net {

Socket open_listener(Family family, const std::string& address, int port, int backlog) {
    return listen_on(family, address, port, backlog, false);
}

Accepted accept_connection(const Socket& listener) {
    // A blocking accept has a connection or throws; it never comes back empty.
    return std::move(*accept_next(listener, false));
}

Socket connect_ipv4(const std::string& address, int port) {
    std::string where = "connect " + address_text(Family::ipv4, address, port);
    Address target = address_in_context(where, Family::ipv4, address, port);
    Socket socket = new_stream_socket(Family::ipv4);
    connect_and_wait(socket, target, where);
    return socket;
}

Socket connect_ipv6_host(const std::string& host, int port) {
    std::string where = "connect " + address_text(Family::ipv6, host, port);
    // The host is resolved before the socket is made, so if resolving throws, no socket has been
    // opened.
    Address target = resolve_ipv6(host, port);
    Socket socket = new_stream_socket(Family::ipv6);
    connect_and_wait(socket, target, where);
    return socket;
}

void send_all(const Socket& socket, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // nullopt means there is no room now, so the loop waits until the socket is writable and
        // tries again. A partial send moves past the bytes taken, and a size of 0 returns without
        // any call.
        std::optional<std::size_t> sent = send_now(socket, next, size);
        if (!sent) {
            wait_until_ready(socket, true);
            continue;
        }
        next += *sent;
        size -= *sent;
    }
}

std::size_t receive_some(const Socket& socket, void* data, std::size_t size) {
    for (;;) {
        // The optional is tested for presence rather than value, so a receive of 0 bytes (end of
        // stream) returns 0 at once; only nullopt waits for readability.
        if (std::optional<std::size_t> got = receive_now(socket, data, size)) return *got;
        wait_until_ready(socket, false);
    }
}

Socket bind_datagram(Family family, const std::string& address, int port) {
    std::string where = address_text(family, address, port);
    Socket socket = new_datagram_socket(family);
    // IPv6-only is set before bind, since the option must be in place when the address is bound.
    if (family == Family::ipv6) set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    Address local = address_in_context("bind udp " + where, family, address, port);
    bind_socket(socket, local, "bind udp " + where);
    return socket;
}

std::size_t receive_datagram(const Socket& socket, void* data, std::size_t size, Address& sender) {
    for (;;) {
        // Each try uses a fresh storage and length, and sender is written only once a datagram has
        // arrived.
        sockaddr_storage from{};
        address_length length = 0;
        std::optional<std::size_t> got = receive_datagram_now(socket, data, size, from, length);
        if (got) {
            sender = AddressAccess::from_storage(from, static_cast<std::size_t>(length));
            return *got;
        }
        wait_until_ready(socket, false);
    }
}

// The send is retried, with a wait for writability between tries, until send_datagram_now reports
// the datagram sent.
void send_datagram(const Socket& socket, const void* data, std::size_t size, const Address& target) {
    while (!send_datagram_now(socket, data, size, target)) wait_until_ready(socket, true);
}

}  // namespace tarvex::net
