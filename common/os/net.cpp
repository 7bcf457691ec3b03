// The portable part of the socket layer: the socket's ownership, the listeners, the
// sorting of failures and the shutdowns, built on the calls of each OS in sockets.h.

#include <algorithm>

#include "common/os/sockets.h"

namespace tarvex::net {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Socket old(release());
        handle_ = other.release();
    }
    return *this;
}

Socket::native_type Socket::release() noexcept {
    native_type handle = handle_;
    handle_ = invalid;
    return handle;
}

bool is_transient_accept_failure(const SystemError& failure) noexcept {
    return std::ranges::find(transient_accept_errors, failure.system_error()) != std::end(transient_accept_errors) ||
           is_descriptor_exhaustion(failure);
}

bool is_descriptor_exhaustion(const SystemError& failure) noexcept {
    return std::ranges::find(descriptor_exhaustion_errors, failure.system_error()) !=
           std::end(descriptor_exhaustion_errors);
}

bool is_connection_refused(const SystemError& failure) noexcept {
    return failure.system_error() == connection_refused_error;
}

void shutdown_send(const Socket& socket) {
    shut_down_directions(socket, false, "shutdown send");
}

void shutdown_both(const Socket& socket) {
    shut_down_directions(socket, true, "shutdown");
}

Socket listen_on(Family family, const std::string& address, int port, int backlog, bool for_relay) {
    std::string where = address_text(family, address, port);
    Socket listener = new_listener_socket(family, for_relay);
    set_int_option(listener, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR " + where);
    if (family == Family::ipv6) {
        // Linux listens dual-stack by default, which would collide with the IPv4 service;
        // Windows is IPv6-only by default, which is said here rather than relied on.
        set_int_option(listener, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    }
    Address local = address_in_context("bind " + where, family, address, port);
    bind_and_listen(listener, local, backlog, where);
    return listener;
}

}  // namespace tarvex::net
