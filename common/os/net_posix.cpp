#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/os/interrupt_posix.h"
#include "common/os/net.h"
#include "common/os/system.h"

namespace tarvex::net {

namespace {

int fd_of(const Socket& socket) {
    return static_cast<int>(socket.native());
}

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

using sys::resume_interrupted;

std::string address_text(Family family, const std::string& address, int port) {
    return family == Family::ipv6 ? "[" + address + "]:" + std::to_string(port) : address + ":" + std::to_string(port);
}

Socket new_stream_socket(Family family, int flags = 0) {
    ensure_initialized();
    int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | flags, IPPROTO_TCP);
    if (fd < 0) throw SystemError(family == Family::ipv6 ? "socket ipv6" : "socket ipv4", errno);
    return Socket(static_cast<Socket::native_type>(fd));
}

void set_int_option(const Socket& socket, int level, int name, int value, const char* what) {
    if (::setsockopt(fd_of(socket), level, name, &value, sizeof value) != 0) {
        throw SystemError(what, errno);
    }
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

void check_port_range(int port, const std::string& context) {
    if (port < 0 || port > 65535) {
        throw SystemError(context + ": port must be 0-65535", EINVAL);
    }
}

// A connect that a signal interrupted goes on in the kernel; wait for its outcome.
void wait_for_connect(const Socket& socket, const std::string& context) {
    pollfd entry{fd_of(socket), POLLOUT, 0};
    if (resume_interrupted([&] { return ::poll(&entry, 1, -1); }) < 0) {
        throw SystemError(context, errno);
    }
    int pending_error = 0;
    socklen_t length = sizeof pending_error;
    ::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &pending_error, &length);
    throw SystemError(context, pending_error != 0 ? pending_error : ECONNRESET);
}

void connect_socket(const Socket& socket, const sockaddr* address, socklen_t length, const std::string& context) {
    if (::connect(fd_of(socket), address, length) == 0) return;
    if (errno == EINTR) {
        sys::throw_if_console_interrupted();
        wait_for_connect(socket, context);
        return;
    }
    throw SystemError(context, errno);
}

Endpoint endpoint_of(const sockaddr_storage& address) {
    Endpoint endpoint;
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        endpoint.family = Family::ipv6;
        endpoint.port = ntohs(v6.sin6_port);
        endpoint.flowinfo = ntohl(v6.sin6_flowinfo);
        endpoint.scope_id = v6.sin6_scope_id;
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        endpoint.family = Family::ipv4;
        endpoint.port = ntohs(v4.sin_port);
    }
    endpoint.host = host;
    return endpoint;
}

bool descriptor_available() noexcept {
    int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    return errno != EMFILE && errno != ENFILE;
}

// The resolver's answer for host, IPv6 addresses only; at least one.
std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> lookup_ipv6(const std::string& host, int port) {
    if (host.empty()) throw SystemError("resolve \"\": empty host name", EINVAL);
    check_port_range(port, "connect " + address_text(Family::ipv6, host, port));
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int status =
        resume_interrupted([&] { return ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); },
                           [](int result) { return result == EAI_SYSTEM && errno == EINTR; });
    if (status != 0) {
        int error_number = status == EAI_SYSTEM ? errno : 0;
        std::string where = "resolve \"" + host + "\" for IPv6: ";
        // Without a free descriptor the resolver cannot read its files or reach a name
        // server, and says only that the name is unknown: ask whether that was why.
        if (error_number == 0 && !descriptor_available()) {
            throw SystemError(where + "no descriptor left for the lookup", EMFILE);
        }
        throw SystemError(where + ::gai_strerror(status), error_number);
    }
    return {found, &::freeaddrinfo};
}

bool would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

}  // namespace

Socket::~Socket() {
    if (is_open()) ::close(fd_of(*this));
}

void Socket::close() {
    if (!is_open()) return;
    int fd = static_cast<int>(release());
    // Linux releases the descriptor even when close reports EINTR; never close twice.
    if (::close(fd) != 0 && errno != EINTR) throw SystemError("close socket", errno);
}

namespace {

// The two kinds of listener differ in blocking mode and in the options that their
// accepted connections inherit.
Socket listen_on(Family family, const std::string& address, int port, int backlog, bool for_relay) {
    std::string where = address_text(family, address, port);
    Socket listener = new_stream_socket(family, for_relay ? SOCK_NONBLOCK : 0);
    if (for_relay) {
        set_relay_options(fd_of(listener));
        enable_keepalive(listener);
    }
    set_int_option(listener, SOL_SOCKET, SO_REUSEADDR, 1, ("setsockopt SO_REUSEADDR " + where).c_str());
    if (family == Family::ipv6) {
        // Linux listens dual-stack by default, which would collide with the IPv4 service.
        set_int_option(listener, IPPROTO_IPV6, IPV6_V6ONLY, 1, ("setsockopt IPV6_V6ONLY " + where).c_str());
    }
    check_port_range(port, "bind " + where);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == Family::ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
            throw SystemError("bind " + where + ": not an IPv6 address", EINVAL);
        }
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
            throw SystemError("bind " + where + ": not an IPv4 address", EINVAL);
        }
        length = sizeof v4;
    }
    if (::bind(fd_of(listener), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw SystemError("bind " + where, errno);
    }
    if (::listen(fd_of(listener), backlog) != 0) throw SystemError("listen " + where, errno);
    return listener;
}

}  // namespace

Socket open_listener(Family family, const std::string& address, int port, int backlog) {
    return listen_on(family, address, port, backlog, false);
}

int local_port(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw SystemError("getsockname", errno);
    }
    return endpoint_of(storage).port;
}

Accepted accept_connection(const Socket& listener) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int fd = resume_interrupted(
        [&] { return ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC); });
    if (fd < 0) throw SystemError("accept", errno);
    return {Socket(static_cast<Socket::native_type>(fd)), endpoint_of(storage)};
}

bool is_transient_accept_failure(const SystemError& failure) noexcept {
    switch (failure.system_error()) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return true;
        default: return is_descriptor_exhaustion(failure);
    }
}

bool is_descriptor_exhaustion(const SystemError& failure) noexcept {
    switch (failure.system_error()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

bool is_connection_refused(const SystemError& failure) noexcept {
    return failure.system_error() == ECONNREFUSED;
}

Socket connect_ipv4(const std::string& address, int port) {
    std::string where = "connect " + address_text(Family::ipv4, address, port);
    check_port_range(port, where);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        throw SystemError(where + ": not an IPv4 address", EINVAL);
    }
    Socket socket = new_stream_socket(Family::ipv4);
    connect_socket(socket, reinterpret_cast<sockaddr*>(&target), sizeof target, where);
    return socket;
}

Socket connect_ipv6_host(const std::string& host, int port) {
    std::string where = "connect " + address_text(Family::ipv6, host, port);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found = lookup_ipv6(host, port);
    Socket socket = new_stream_socket(Family::ipv6);
    connect_socket(socket, found->ai_addr, found->ai_addrlen, where);
    return socket;
}

void prepare_for_relay(const Socket& socket) {
    enable_keepalive(socket);
    int fd = fd_of(socket);
    // One call where F_GETFL and F_SETFL take two.
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) throw SystemError("ioctl FIONBIO", errno);
    set_relay_options(fd);
}

std::string Address::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family_ == Family::ipv6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage_);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return address_text(family_, host, ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage_);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return address_text(family_, host, ntohs(v4->sin_port));
}

bool Address::is_loopback() const noexcept {
    if (family_ == Family::ipv6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage_);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage_);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

Address numeric_address(Family family, const std::string& address, int port) {
    std::string where = address_text(family, address, port);
    check_port_range(port, where);
    Address result;
    result.family_ = family;
    if (family == Family::ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(result.storage_);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
            throw SystemError(where + ": not an IPv6 address", EINVAL);
        }
        result.size_ = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(result.storage_);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) {
            throw SystemError(where + ": not an IPv4 address", EINVAL);
        }
        result.size_ = sizeof *v4;
    }
    return result;
}

Address resolve_ipv6(const std::string& host, int port) {
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found = lookup_ipv6(host, port);
    Address result;
    result.family_ = Family::ipv6;
    result.size_ = std::min<std::size_t>(found->ai_addrlen, sizeof result.storage_);
    std::memcpy(result.storage_, found->ai_addr, result.size_);
    return result;
}

Socket open_relay_listener(Family family, const std::string& address, int port) {
    // Linux caps the backlog at net.core.somaxconn; asking for more takes whatever that
    // is. Accepted connections inherit the listener's options, so each connection costs
    // no setsockopt of its own.
    return listen_on(family, address, port, INT_MAX, true);
}

std::optional<Accepted> accept_waiting(const Socket& listener) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int fd = resume_interrupted([&] {
        return ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    if (fd < 0) {
        if (would_block(errno)) return std::nullopt;
        throw SystemError("accept", errno);
    }
    return Accepted{Socket(static_cast<Socket::native_type>(fd)), endpoint_of(storage)};
}

Connecting start_connect(const Address& target, const std::string& where) {
    Connecting result{new_stream_socket(target.family(), SOCK_NONBLOCK), false};
    set_relay_options(fd_of(result.socket));
    // A peer on this host cannot vanish without its kernel ending the connection.
    if (!target.is_loopback()) enable_keepalive(result.socket);
    if (::connect(fd_of(result.socket), static_cast<const sockaddr*>(target.data()),
                  static_cast<socklen_t>(target.size())) == 0) {
        result.connected = true;
        return result;
    }
    // EINTR: the connect goes on in the kernel, as EINPROGRESS says.
    if (errno != EINPROGRESS && errno != EINTR) throw SystemError(where, errno);
    // A connect to this host has mostly completed by now: one look without waiting
    // saves registering the socket for a wait that would report it at once.
    pollfd entry{fd_of(result.socket), POLLOUT, 0};
    if (::poll(&entry, 1, 0) == 1) {
        if (entry.revents & (POLLERR | POLLHUP)) throw_connection_failure(result.socket, where);
        result.connected = (entry.revents & POLLOUT) != 0;
    }
    return result;
}

void finish_connect(const Socket& socket, bool reported_failed, const std::string& where) {
    if (reported_failed) throw_connection_failure(socket, where);
}

void throw_connection_failure(const Socket& socket, const std::string& context) {
    int pending_error = 0;
    socklen_t length = sizeof pending_error;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &pending_error, &length) != 0) {
        throw SystemError(context, errno);
    }
    throw SystemError(context, pending_error != 0 ? pending_error : ECONNRESET);
}

void enable_keepalive(const Socket& socket) {
    // The figures first: the timer then starts with them.
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, relay_keepalive.idle_seconds, "setsockopt TCP_KEEPIDLE");
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, relay_keepalive.interval_seconds, "setsockopt TCP_KEEPINTVL");
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, relay_keepalive.probe_count, "setsockopt TCP_KEEPCNT");
    set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE");
}

void shutdown_send(const Socket& socket) {
    if (::shutdown(fd_of(socket), SHUT_WR) != 0 && errno != ENOTCONN) {
        throw SystemError("shutdown send", errno);
    }
}

void shutdown_both(const Socket& socket) {
    // ENOTCONN: the connection has already ended (reset, or both sides closed).
    if (::shutdown(fd_of(socket), SHUT_RDWR) != 0 && errno != ENOTCONN) {
        throw SystemError("shutdown", errno);
    }
}

void send_all(const Socket& socket, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t sent = resume_interrupted([&] { return ::send(fd_of(socket), next, size, MSG_NOSIGNAL); });
        if (sent < 0) {
            if (would_block(errno)) {
                pollfd entry{fd_of(socket), POLLOUT, 0};
                resume_interrupted([&] { return ::poll(&entry, 1, -1); });
                continue;
            }
            throw SystemError("send", errno);
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t receive_some(const Socket& socket, void* data, std::size_t size) {
    for (;;) {
        ssize_t got = resume_interrupted([&] { return ::recv(fd_of(socket), data, size, 0); });
        if (got >= 0) return static_cast<std::size_t>(got);
        if (!would_block(errno)) throw SystemError("recv", errno);
        pollfd entry{fd_of(socket), POLLIN, 0};
        resume_interrupted([&] { return ::poll(&entry, 1, -1); });
    }
}

// On Linux a large chunk travels through a kernel pipe with splice(2), so its bytes are
// never copied into user space. A pipe is needed only while a chunk is in flight, so
// pipes are lent from a small cache for one chunk at a time: a loop needs about one
// pipe, not two per pair, and setting one up (pipe2, F_SETPIPE_SZ, two closes) is no
// longer part of every connection. Where a pipe cannot be had (descriptors exhausted,
// a socket splice refuses) the chunk is copied through a buffer instead, which is
// likewise held for that one chunk.
//
// Small chunks are copied too: for a request or a reply of a few bytes, recv and send
// cost less than two splices, and recv tells the end of stream by itself, where splice
// needs a look past the urgent mark. A direction switches to splice for good once it
// brings a chunk of bulk size.
namespace {

constexpr std::size_t splice_from_bytes = 16384;

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    bool is_open() const noexcept { return read_end >= 0; }
    void close() noexcept {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
    }
};

// Empty pipes waiting for their next chunk. Never destroyed: buffers may give pipes back
// while the process ends; the descriptors end with it.
class PipeCache {
   public:
    // An empty pipe sized for capacity bytes where the system allows; closed when none can be had.
    Pipe take(std::size_t capacity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                Pipe pipe = idle_.back();
                idle_.pop_back();
                return pipe;
            }
        }
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return {};
        // A bigger pipe lets one splice take a whole chunk; the default size also works.
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
        return {ends[0], ends[1]};
    }

    // Takes back a pipe that holds no bytes.
    void give(Pipe pipe) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.size() < kept) {
                idle_.push_back(pipe);
                return;
            }
        }
        pipe.close();
    }

   private:
    static constexpr std::size_t kept = 8;
    std::mutex mutex_;
    std::vector<Pipe> idle_;
};

PipeCache& pipe_cache() {
    static PipeCache& cache = *new PipeCache;
    return cache;
}

}  // namespace

struct ChunkBuffer::Impl {
    Pipe pipe;                    // holds the chunk in flight, when it went through a pipe
    bool splice_refused = false;  // these sockets do not splice; copy every chunk
    bool bulk = false;            // this direction has brought a chunk of bulk size
    // A copied chunk is received into the loop's scratch buffer and usually sent on at
    // once; only what the destination does not take is moved into bytes, held, like a
    // pipe, for that one chunk.
    std::unique_ptr<char[]> bytes;
    const char* data = nullptr;
    std::size_t offset = 0;
    std::size_t pending = 0;

    ~Impl() {
        if (scratch().holder == this) scratch().holder = nullptr;
        if (pending == 0) {
            release_pipe();
        } else {
            pipe.close();  // its bytes are lost with the pair
        }
    }

    // One per thread: the relay of a loop runs on that loop's thread.
    struct Scratch {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        Impl* holder = nullptr;  // whose unsent bytes are in it; set only while there are some
    };
    static Scratch& scratch() {
        thread_local Scratch buffer;
        return buffer;
    }

    // The scratch buffer, emptied of another chunk's unsent bytes.
    static char* take_scratch(std::size_t size) {
        Scratch& buffer = scratch();
        if (buffer.holder != nullptr) buffer.holder->keep_unsent_bytes();
        if (buffer.size < size) {
            buffer.bytes = std::make_unique_for_overwrite<char[]>(size);
            buffer.size = size;
        }
        return buffer.bytes.get();
    }

    // Moves bytes still waiting in the scratch buffer into a buffer of this chunk's own.
    void keep_unsent_bytes() {
        if (scratch().holder == this) scratch().holder = nullptr;
        if (bytes || pending == 0) return;
        bytes = std::make_unique_for_overwrite<char[]>(pending);
        std::memcpy(bytes.get(), data + offset, pending);
        data = bytes.get();
        offset = 0;
    }

    void release_pipe() noexcept {
        if (!pipe.is_open()) return;
        pipe_cache().give(pipe);
        pipe = {};
    }

    std::optional<std::size_t> receive(int source, std::size_t max_bytes) {
        if (bulk && !splice_refused && !pipe.is_open()) pipe = pipe_cache().take(max_bytes);
        if (pipe.is_open()) return splice_in(source, max_bytes);
        return copy_in(source, max_bytes);
    }

    std::optional<std::size_t> splice_in(int source, std::size_t max_bytes) {
        ssize_t got = resume_interrupted([&] {
            return ::splice(source, nullptr, pipe.write_end, nullptr, max_bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        });
        if (got <= 0) {
            int error_number = errno;
            release_pipe();
            // splice never reads past the urgent mark; recv does. At the mark splice
            // reports 0 once the peer's end has arrived, with bytes still queued behind
            // it, so only recv may tell the end of stream.
            if (got == 0) return ends_here(source) ? std::optional<std::size_t>(0) : copy_in(source, max_bytes);
            if (would_block(error_number)) return ::sockatmark(source) == 1 ? copy_in(source, max_bytes) : std::nullopt;
            if (error_number == EINVAL || error_number == ENOSYS) {
                splice_refused = true;
                return copy_in(source, max_bytes);
            }
            throw SystemError("recv", error_number);
        }
        pending = static_cast<std::size_t>(got);
        return pending;
    }

    // True when recv, which reads past the urgent mark, finds nothing before the end of
    // stream. A failure is left for the copy's own recv to report.
    static bool ends_here(int source) {
        char next;
        return resume_interrupted([&] { return ::recv(source, &next, 1, MSG_PEEK | MSG_DONTWAIT); }) == 0;
    }

    std::optional<std::size_t> copy_in(int source, std::size_t max_bytes) {
        char* into = take_scratch(max_bytes);
        ssize_t got = resume_interrupted([&] { return ::recv(source, into, max_bytes, MSG_DONTWAIT); });
        if (got < 0) {
            if (would_block(errno)) return std::nullopt;
            throw SystemError("recv", errno);
        }
        data = into;
        offset = 0;
        pending = static_cast<std::size_t>(got);
        if (pending > 0) scratch().holder = this;
        if (pending >= splice_from_bytes) bulk = true;
        return pending;
    }

    bool send(int destination) { return pipe.is_open() ? splice_out(destination) : copy_out(destination); }

    bool splice_out(int destination) {
        while (pending > 0) {
            ssize_t sent = resume_interrupted([&] {
                return ::splice(pipe.read_end, nullptr, destination, nullptr, pending,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            });
            if (sent < 0) {
                if (would_block(errno)) return false;
                throw SystemError("send", errno);
            }
            pending -= static_cast<std::size_t>(sent);
        }
        release_pipe();
        return true;
    }

    bool copy_out(int destination) {
        while (pending > 0) {
            ssize_t sent = resume_interrupted(
                [&] { return ::send(destination, data + offset, pending, MSG_DONTWAIT | MSG_NOSIGNAL); });
            if (sent < 0) {
                if (!would_block(errno)) throw SystemError("send", errno);
                keep_unsent_bytes();
                return false;
            }
            offset += static_cast<std::size_t>(sent);
            pending -= static_cast<std::size_t>(sent);
        }
        bytes.reset();
        data = nullptr;
        if (scratch().holder == this) scratch().holder = nullptr;
        return true;
    }
};

ChunkBuffer::ChunkBuffer() = default;
ChunkBuffer::~ChunkBuffer() = default;
ChunkBuffer::ChunkBuffer(ChunkBuffer&&) noexcept = default;
ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&&) noexcept = default;

std::optional<std::size_t> ChunkBuffer::receive_from(const Socket& source, std::size_t max_bytes) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->receive(fd_of(source), max_bytes);
}

bool ChunkBuffer::send_to(const Socket& destination) {
    if (!impl_ || impl_->pending == 0) return true;
    return impl_->send(fd_of(destination));
}

std::size_t ChunkBuffer::pending() const noexcept {
    return impl_ ? impl_->pending : 0;
}

}  // namespace tarvex::net
