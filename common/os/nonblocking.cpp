// The loops' connection path, portable: relay listeners, accepting without waiting, and
// connects that complete in the readiness wait.

#include "common/os/sockets.h"

namespace tarvex::net {

Socket open_relay_listener(Family family, const std::string& address, int port) {
    return listen_on(family, address, port, largest_backlog(), true);
}

std::optional<Accepted> accept_waiting(const Socket& listener) {
    return accept_next(listener, true);
}

Connecting start_connect(const Address& target, const std::string& where, const Address* source) {
    Connecting result{new_connecting_socket(target.family()), false};
    // An IPv6 connection stays IPv6: a dual-stack socket would carry an IPv4-mapped
    // target (a name's AAAA record ::ffff:a.b.c.d) over IPv4.
    if (target.family() == Family::ipv6) {
        set_int_option(result.socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, where + ": setsockopt IPV6_V6ONLY");
    }
    if (source) bind_source(result.socket, *source, where);
    // A peer on this host cannot vanish without its kernel ending the connection.
    if (!target.is_loopback()) enable_keepalive(result.socket);
    result.connected = start_connect_now(result.socket, target, where);
    return result;
}

void finish_connect(const Socket& socket, bool reported_failed, const std::string& where) {
    if (reported_failed) throw_connection_failure(socket, where);
}

void send_preface(const Socket& socket, const std::string& bytes, const std::string& context) {
    std::optional<std::size_t> sent = send_now(socket, bytes.data(), bytes.size());
    if (!sent || *sent != bytes.size()) throw SystemError(context, would_block_error);
}

void throw_connection_failure(const Socket& socket, const std::string& context) {
    int error_number = pending_error(socket, context);
    throw SystemError(context, error_number != 0 ? error_number : connection_reset_error);
}

}  // namespace tarvex::net
