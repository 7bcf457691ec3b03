// POSIX: the system calls under the socket layer. EINTR is resumed by the rule of
// interrupt_posix.h.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/os/interrupt_posix.h"
#include "common/os/sockets.h"
#include "common/os/system.h"

namespace tarvex::net {

using sys::resume_interrupted;

namespace {

Socket new_socket(Family family, int flags) {
    ensure_initialized();
    int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | flags, IPPROTO_TCP);
    if (fd < 0) throw SystemError(family == Family::ipv6 ? "socket ipv6" : "socket ipv4", errno);
    return Socket(static_cast<Socket::native_type>(fd));
}

// What every relayed socket needs, set where it is made (a relay listener's accepted
// connections inherit it).
void set_relay_options(int fd) {
    int one = 1;
    // Best effort: a relay that adds Nagle delay to a latency-bound peer is a slow relay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An urgent byte is relayed in line as an ordinary byte. Held out of line it would
    // keep the socket in the exceptional set, and every wait would return at once.
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

// A connect that a signal interrupted goes on in the kernel; wait for its outcome.
// Writable without a pending error is success.
void wait_for_connect(const Socket& socket, const std::string& context) {
    pollfd entry{fd_of(socket), POLLOUT, 0};
    if (resume_interrupted([&] { return ::poll(&entry, 1, -1); }) < 0) {
        throw SystemError(context, errno);
    }
    int error_number = pending_error(socket, context);
    if (error_number != 0) throw SystemError(context, error_number);
    // POLLHUP without an error: the connection ended as it was made.
    if ((entry.revents & POLLOUT) == 0) throw SystemError(context, ECONNRESET);
}

// True when the connect completed; otherwise errno tells why not.
bool connect_to(const Socket& socket, const Address& target) {
    return ::connect(fd_of(socket), static_cast<const sockaddr*>(target.data()),
                     static_cast<socklen_t>(target.size())) == 0;
}

bool descriptor_available() noexcept {
    int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    return errno != EMFILE && errno != ENFILE;
}

}  // namespace

// Splice into a socket whose peer has gone raises SIGPIPE like a plain write; the
// relay wants the failure as an error instead. The programs ignore the signal from the
// start; this covers any other user of the layer (tests, tools).
void ensure_initialized() {
    static const bool ignored = [] {
        sys::ignore_broken_pipe_signal();
        return true;
    }();
    (void)ignored;
}

Socket::~Socket() {
    if (is_open()) ::close(fd_of(*this));
}

void Socket::close() {
    if (!is_open()) return;
    int fd = static_cast<int>(release());
    // Linux releases the descriptor even when close reports EINTR; never close twice.
    if (::close(fd) != 0 && errno != EINTR) throw SystemError("close socket", errno);
}

Socket new_stream_socket(Family family) {
    return new_socket(family, 0);
}

Socket new_listener_socket(Family family, bool for_relay) {
    if (!for_relay) return new_socket(family, 0);
    Socket listener = new_socket(family, SOCK_NONBLOCK);
    // Accepted connections inherit the listener's options, so each connection costs no
    // setsockopt of its own.
    set_relay_options(fd_of(listener));
    enable_keepalive(listener);
    return listener;
}

void set_int_option(const Socket& socket, int level, int name, int value, const std::string& what) {
    if (::setsockopt(fd_of(socket), level, name, &value, sizeof value) != 0) throw SystemError(what, errno);
}

void bind_and_listen(const Socket& socket, const Address& local, int backlog, const std::string& where) {
    if (::bind(fd_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) != 0) {
        throw SystemError("bind " + where, errno);
    }
    if (::listen(fd_of(socket), backlog) != 0) throw SystemError("listen " + where, errno);
}

int largest_backlog() noexcept {
    // Linux caps the backlog at net.core.somaxconn; asking for more takes whatever that is.
    return INT_MAX;
}

Endpoint local_endpoint(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw SystemError("getsockname", errno);
    }
    return endpoint_of(storage);
}

int local_port(const Socket& socket) {
    return local_endpoint(socket).port;
}

std::optional<Accepted> accept_next(const Socket& listener, bool for_relay) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int flags = SOCK_CLOEXEC | (for_relay ? SOCK_NONBLOCK : 0);
    int fd = resume_interrupted(
        [&] { return ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&storage), &length, flags); });
    if (fd < 0) {
        if (for_relay && would_block(errno)) return std::nullopt;
        throw SystemError("accept", errno);
    }
    return Accepted{Socket(static_cast<Socket::native_type>(fd)), endpoint_of(storage)};
}

addrinfo* find_addresses(const std::string& host, int port, const addrinfo& hints) {
    addrinfo* found = nullptr;
    int call_errno = 0;
    int status = resume_interrupted(
        [&] {
            errno = 0;
            int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
            call_errno = errno;
            return result;
        },
        [](int result) { return result == EAI_SYSTEM && errno == EINTR; });
    if (status != 0) {
        int error_number = status == EAI_SYSTEM ? errno : 0;
        std::string where = "resolve \"" + host + "\" for IPv6: ";
        // Without a free descriptor the resolver cannot read its files or reach a name
        // server, and says only that the name is unknown: ask whether that was why. The
        // errno a file or socket it could not open left tells it even when the loop's
        // thread has given a descriptor back since.
        bool exhausted = call_errno == EMFILE || call_errno == ENFILE;
        if (error_number == 0 && (exhausted || !descriptor_available())) {
            throw SystemError(where + "no descriptor left for the lookup", EMFILE);
        }
        throw SystemError(where + ::gai_strerror(status), error_number);
    }
    return found;
}

void prepare_for_relay(const Socket& socket) {
    enable_keepalive(socket);
    int fd = fd_of(socket);
    // One call where F_GETFL and F_SETFL take two.
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) throw SystemError("ioctl FIONBIO", errno);
    set_relay_options(fd);
}

Socket new_connecting_socket(Family family) {
    Socket socket = new_socket(family, SOCK_NONBLOCK);
    set_relay_options(fd_of(socket));
    return socket;
}

void bind_source(const Socket& socket, const Address& source, const std::string& where) {
    // Without this, bind would take a port from the ephemeral range at once, one that
    // is free for every destination; the connect picks one that is free for its own
    // four-tuple, so each source address has the whole range for each service.
    int one = 1;
    if (source.family() == Family::ipv4 &&
        ::setsockopt(fd_of(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0) {
        throw SystemError(where + ": setsockopt IP_BIND_ADDRESS_NO_PORT", errno);
    }
    if (::bind(fd_of(socket), static_cast<const sockaddr*>(source.data()), static_cast<socklen_t>(source.size())) !=
        0) {
        int error_number = errno;
        std::string address = source.text();
        throw SourceBindError(where + ": bind " + address, error_number, address.substr(0, address.rfind(':')));
    }
}

bool start_connect_now(const Socket& socket, const Address& target, const std::string& where) {
    if (connect_to(socket, target)) return true;
    // EINTR: the connect goes on in the kernel, as EINPROGRESS says.
    if (errno != EINPROGRESS && errno != EINTR) throw SystemError(where, errno);
    // A connect to this host has mostly completed by now: one look without waiting
    // saves registering the socket for a wait that would report it at once.
    pollfd entry{fd_of(socket), POLLOUT, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    if (entry.revents & (POLLERR | POLLHUP)) throw_connection_failure(socket, where);
    return (entry.revents & POLLOUT) != 0;
}

void connect_and_wait(const Socket& socket, const Address& target, const std::string& where) {
    if (connect_to(socket, target)) return;
    if (errno != EINTR) throw SystemError(where, errno);
    sys::throw_if_console_interrupted();
    wait_for_connect(socket, where);
}

int pending_error(const Socket& socket, const std::string& context) {
    int error_number = 0;
    socklen_t length = sizeof error_number;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
        throw SystemError(context, errno);
    }
    return error_number;
}

void enable_keepalive(const Socket& socket) {
    // The figures first: the timer then starts with them.
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, relay_keepalive.idle_seconds, "setsockopt TCP_KEEPIDLE");
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, relay_keepalive.interval_seconds, "setsockopt TCP_KEEPINTVL");
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, relay_keepalive.probe_count, "setsockopt TCP_KEEPCNT");
    set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE");
}

void shut_down_directions(const Socket& socket, bool both, const char* what) {
    // ENOTCONN: the connection has already ended (reset, or both sides closed).
    if (::shutdown(fd_of(socket), both ? SHUT_RDWR : SHUT_WR) != 0 && errno != ENOTCONN) throw SystemError(what, errno);
}

std::optional<std::size_t> send_now(const Socket& socket, const void* data, std::size_t size) {
    ssize_t sent = resume_interrupted([&] { return ::send(fd_of(socket), data, size, MSG_NOSIGNAL); });
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (would_block(errno)) return std::nullopt;
    throw SystemError("send", errno);
}

std::optional<std::size_t> receive_now(const Socket& socket, void* data, std::size_t size) {
    ssize_t got = resume_interrupted([&] { return ::recv(fd_of(socket), data, size, 0); });
    if (got >= 0) return static_cast<std::size_t>(got);
    if (would_block(errno)) return std::nullopt;
    throw SystemError("recv", errno);
}

void wait_until_ready(const Socket& socket, bool writable) {
    pollfd entry{fd_of(socket), static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    resume_interrupted([&] { return ::poll(&entry, 1, -1); });
}

bool has_interface(std::uint32_t index) noexcept {
    char name[IF_NAMESIZE];
    return index != 0 && ::if_indextoname(index, name) != nullptr;
}

}  // namespace tarvex::net
