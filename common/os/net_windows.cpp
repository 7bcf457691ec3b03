// Windows: the socket layer over Winsock 2. Error numbers are WSAGetLastError codes.
// Winsock calls are not interrupted by the console interrupt (its handler runs on a
// thread of its own), so there is nothing to resume here; the loops notice the flag
// after each readiness wait.

// Winsock's headers before windows.h.
// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex::net {

namespace {

SOCKET handle_of(const Socket& socket) {
    return static_cast<SOCKET>(socket.native());
}

// WSAStartup is counted per process; the layer starts Winsock once and never stops it,
// the process's end does.
void ensure_initialized() {
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) throw SystemError("WSAStartup", status);
}

SystemError last_error(const std::string& context) {
    return SystemError(context, ::WSAGetLastError());
}

std::string address_text(Family family, const std::string& address, int port) {
    return family == Family::ipv6 ? "[" + address + "]:" + std::to_string(port) : address + ":" + std::to_string(port);
}

// Sockets are not inherited: the server's netstat runs must not hold its ports open.
Socket new_stream_socket(Family family) {
    ensure_initialized();
    int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    SOCKET handle =
        ::WSASocketW(domain, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) throw last_error(family == Family::ipv6 ? "socket ipv6" : "socket ipv4");
    return Socket(static_cast<Socket::native_type>(handle));
}

void set_int_option(const Socket& socket, int level, int name, int value, const std::string& what) {
    DWORD option = static_cast<DWORD>(value);
    if (::setsockopt(handle_of(socket), level, name, reinterpret_cast<const char*>(&option),
                     static_cast<int>(sizeof option)) != 0) {
        throw last_error(what);
    }
}

void check_port_range(int port, const std::string& context) {
    if (port < 0 || port > 65535) throw SystemError(context + ": port must be 0-65535", WSAEINVAL);
}

void connect_socket(const Socket& socket, const sockaddr* address, int length, const std::string& context) {
    if (::connect(handle_of(socket), address, length) != 0) throw last_error(context);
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

// Winsock lengths are int; a chunk never comes near the limit, a caller's buffer may.
int io_length(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// The resolver's answer for host, IPv6 addresses only; at least one.
std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> lookup_ipv6(const std::string& host, int port) {
    if (host.empty()) throw SystemError("resolve \"\": empty host name", WSAEINVAL);
    check_port_range(port, "connect " + address_text(Family::ipv6, host, port));
    ensure_initialized();
    addrinfo hints{};
    hints.ai_family = AF_INET6;  // without AI_V4MAPPED: IPv6 addresses only
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    // getaddrinfo returns a Winsock code itself.
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        throw SystemError("resolve \"" + host + "\" for IPv6: error " + std::to_string(status), status);
    }
    return {found, &::freeaddrinfo};
}

void set_non_blocking(SOCKET handle) {
    u_long non_blocking = 1;
    if (::ioctlsocket(handle, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        throw last_error("ioctlsocket FIONBIO");
    }
}

// What every relayed socket needs.
void set_relay_options(SOCKET handle) {
    DWORD one = 1;
    // Best effort: a relay that adds Nagle delay to a latency-bound peer is a slow relay.
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), static_cast<int>(sizeof one));
    // An urgent byte is relayed in line as an ordinary byte. Held out of line it would be
    // skipped by recv and keep POLLRDBAND up, so every wait would return at once.
    ::setsockopt(handle, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&one), static_cast<int>(sizeof one));
}

void wait_until(const Socket& socket, short events) {
    WSAPOLLFD entry{};
    entry.fd = handle_of(socket);
    entry.events = events;
    if (::WSAPoll(&entry, 1, -1) < 0) throw last_error("WSAPoll");
}

}  // namespace

Socket::~Socket() {
    if (is_open()) ::closesocket(handle_of(*this));
}

void Socket::close() {
    if (!is_open()) return;
    SOCKET handle = static_cast<SOCKET>(release());
    if (::closesocket(handle) != 0) throw last_error("close socket");
}

Socket open_listener(Family family, const std::string& address, int port, int backlog) {
    std::string where = address_text(family, address, port);
    Socket listener = new_stream_socket(family);
    set_int_option(listener, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR " + where);
    if (family == Family::ipv6) {
        // Windows makes IPv6 sockets IPv6-only by default; say so rather than rely on it.
        set_int_option(listener, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    }
    check_port_range(port, "bind " + where);
    sockaddr_storage storage{};
    int length = 0;
    if (family == Family::ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
            throw SystemError("bind " + where + ": not an IPv6 address", WSAEINVAL);
        }
        length = static_cast<int>(sizeof v6);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
            throw SystemError("bind " + where + ": not an IPv4 address", WSAEINVAL);
        }
        length = static_cast<int>(sizeof v4);
    }
    if (::bind(handle_of(listener), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw last_error("bind " + where);
    }
    if (::listen(handle_of(listener), backlog) != 0) throw last_error("listen " + where);
    return listener;
}

int local_port(const Socket& socket) {
    sockaddr_storage storage{};
    int length = static_cast<int>(sizeof storage);
    if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw last_error("getsockname");
    }
    return endpoint_of(storage).port;
}

Accepted accept_connection(const Socket& listener) {
    sockaddr_storage storage{};
    int length = static_cast<int>(sizeof storage);
    SOCKET handle = ::accept(handle_of(listener), reinterpret_cast<sockaddr*>(&storage), &length);
    if (handle == INVALID_SOCKET) throw last_error("accept");
    Socket connection(static_cast<Socket::native_type>(handle));
    // Accepted sockets take the listener's attributes; this makes sure of the one that matters.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    return {std::move(connection), endpoint_of(storage)};
}

bool is_transient_accept_failure(const SystemError& failure) noexcept {
    switch (failure.system_error()) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEWOULDBLOCK:
        case WSAEINTR:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAEHOSTDOWN: return true;
        default: return is_descriptor_exhaustion(failure);
    }
}

// Besides Winsock's codes, the errno values that mean the same on POSIX: the command
// shell behind the server's scan is started by _popen, which reports a full descriptor
// table as EMFILE. Winsock's codes start at 10000 (WSA_NOT_ENOUGH_MEMORY aside, which is
// 8), so the two ranges do not meet.
bool is_descriptor_exhaustion(const SystemError& failure) noexcept {
    switch (failure.system_error()) {
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

bool is_connection_refused(const SystemError& failure) noexcept {
    return failure.system_error() == WSAECONNREFUSED;
}

Socket connect_ipv4(const std::string& address, int port) {
    std::string where = "connect " + address_text(Family::ipv4, address, port);
    check_port_range(port, where);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        throw SystemError(where + ": not an IPv4 address", WSAEINVAL);
    }
    Socket socket = new_stream_socket(Family::ipv4);
    connect_socket(socket, reinterpret_cast<sockaddr*>(&target), static_cast<int>(sizeof target), where);
    return socket;
}

Socket connect_ipv6_host(const std::string& host, int port) {
    std::string where = "connect " + address_text(Family::ipv6, host, port);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found = lookup_ipv6(host, port);
    Socket socket = new_stream_socket(Family::ipv6);
    connect_socket(socket, found->ai_addr, static_cast<int>(found->ai_addrlen), where);
    return socket;
}

void prepare_for_relay(const Socket& socket) {
    enable_keepalive(socket);
    set_non_blocking(handle_of(socket));
    set_relay_options(handle_of(socket));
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
        v6->sin6_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
            throw SystemError(where + ": not an IPv6 address", WSAEINVAL);
        }
        result.size_ = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(result.storage_);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) {
            throw SystemError(where + ": not an IPv4 address", WSAEINVAL);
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
    // SOMAXCONN asks Winsock for its largest reasonable backlog.
    Socket listener = open_listener(family, address, port, SOMAXCONN);
    set_non_blocking(handle_of(listener));
    return listener;
}

std::optional<Accepted> accept_waiting(const Socket& listener) {
    sockaddr_storage storage{};
    int length = static_cast<int>(sizeof storage);
    SOCKET handle = ::accept(handle_of(listener), reinterpret_cast<sockaddr*>(&storage), &length);
    if (handle == INVALID_SOCKET) {
        int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return std::nullopt;
        throw SystemError("accept", code);
    }
    Socket connection(static_cast<Socket::native_type>(handle));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    // Winsock documents only some of the listener's options as inherited: set them all.
    prepare_for_relay(connection);
    return Accepted{std::move(connection), endpoint_of(storage)};
}

Connecting start_connect(const Address& target, const std::string& where) {
    Connecting result{new_stream_socket(target.family()), false};
    set_non_blocking(handle_of(result.socket));
    set_relay_options(handle_of(result.socket));
    // A peer on this host cannot vanish without its kernel ending the connection.
    if (!target.is_loopback()) enable_keepalive(result.socket);
    if (::connect(handle_of(result.socket), static_cast<const sockaddr*>(target.data()),
                  static_cast<int>(target.size())) == 0) {
        result.connected = true;
        return result;
    }
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) throw SystemError(where, code);
    return result;
}

void finish_connect(const Socket& socket, bool reported_failed, const std::string& where) {
    if (reported_failed) throw_connection_failure(socket, where);
}

void throw_connection_failure(const Socket& socket, const std::string& context) {
    int pending_error = 0;
    int length = static_cast<int>(sizeof pending_error);
    if (::getsockopt(handle_of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending_error), &length) != 0) {
        throw last_error(context);
    }
    throw SystemError(context, pending_error != 0 ? pending_error : WSAECONNRESET);
}

void enable_keepalive(const Socket& socket) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(relay_keepalive.idle_seconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(relay_keepalive.interval_seconds) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(handle_of(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr) != 0) {
        throw last_error("WSAIoctl SIO_KEEPALIVE_VALS");
    }
    // TCP_KEEPCNT of ws2ipdef.h (Windows 10 version 1703 and later), which mingw's headers
    // lack. Where the system does not know it, its fixed 10 probes apply: the pair still
    // ends, later.
    constexpr int keepalive_count_option = 16;
    DWORD count = static_cast<DWORD>(relay_keepalive.probe_count);
    ::setsockopt(handle_of(socket), IPPROTO_TCP, keepalive_count_option, reinterpret_cast<const char*>(&count),
                 static_cast<int>(sizeof count));
}

void shutdown_send(const Socket& socket) {
    if (::shutdown(handle_of(socket), SD_SEND) != 0) {
        int code = ::WSAGetLastError();
        if (code != WSAENOTCONN) throw SystemError("shutdown send", code);
    }
}

void shutdown_both(const Socket& socket) {
    // WSAENOTCONN: the connection has already ended (reset, or both sides closed).
    if (::shutdown(handle_of(socket), SD_BOTH) != 0) {
        int code = ::WSAGetLastError();
        if (code != WSAENOTCONN) throw SystemError("shutdown", code);
    }
}

void send_all(const Socket& socket, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        int sent = ::send(handle_of(socket), next, io_length(size), 0);
        if (sent == SOCKET_ERROR) {
            int code = ::WSAGetLastError();
            if (code != WSAEWOULDBLOCK) throw SystemError("send", code);
            wait_until(socket, POLLWRNORM);
            continue;
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t receive_some(const Socket& socket, void* data, std::size_t size) {
    for (;;) {
        int got = ::recv(handle_of(socket), static_cast<char*>(data), io_length(size), 0);
        if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
        int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) throw SystemError("recv", code);
        wait_until(socket, POLLRDNORM);
    }
}

// Winsock has no splice: a chunk is copied through a buffer in user space. The relay's
// sockets are non-blocking (prepare_for_relay), so WSAEWOULDBLOCK means "nothing there"
// or "no room now".
//
// A direction holds a buffer only while a chunk is on its way: it is lent when a receive
// is tried and given back once the chunk is sent (or nothing came), so a pair that has
// gone idle costs nothing, however much it has carried. A few given-back buffers are kept
// for the next chunks, in one cache for the process (the programs relay on one thread;
// tests run loops on threads of their own). The cache is never destroyed: buffers may be
// given back while the process ends, and a thread_local with a destructor is unsafe in
// mingw's static builds (its storage can be freed before its destructor runs at thread
// exit, which crashed test threads under Wine).
namespace {

constexpr std::size_t cached_buffers = 8;

std::mutex cache_mutex;

std::vector<std::vector<char>>& buffer_cache() {
    // Room for every kept buffer from the start: giving one back never allocates.
    static std::vector<std::vector<char>>& cache = *[] {
        auto* buffers = new std::vector<std::vector<char>>;
        buffers->reserve(cached_buffers);
        return buffers;
    }();
    return cache;
}

std::vector<char> lend_buffer(std::size_t size) {
    std::vector<char> buffer;
    std::unique_lock<std::mutex> lock(cache_mutex);
    std::vector<std::vector<char>>& cache = buffer_cache();
    if (!cache.empty()) {
        buffer = std::move(cache.back());
        cache.pop_back();
    }
    lock.unlock();
    buffer.resize(size);
    return buffer;
}

// Leaves `buffer` empty; keeps what it held when the cache has room, else frees it.
void give_back(std::vector<char>& buffer) noexcept {
    std::vector<char> returned;
    returned.swap(buffer);
    std::lock_guard<std::mutex> lock(cache_mutex);
    std::vector<std::vector<char>>& cache = buffer_cache();
    if (!returned.empty() && cache.size() < cached_buffers) cache.push_back(std::move(returned));
}

}  // namespace

struct ChunkBuffer::Impl {
    std::vector<char> bytes;  // empty while no chunk is on its way
    std::size_t offset = 0;
    std::size_t pending = 0;

    ~Impl() { give_back(bytes); }
};

ChunkBuffer::ChunkBuffer() = default;
ChunkBuffer::~ChunkBuffer() = default;
ChunkBuffer::ChunkBuffer(ChunkBuffer&&) noexcept = default;
ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&&) noexcept = default;

std::optional<std::size_t> ChunkBuffer::receive_from(const Socket& source, std::size_t max_bytes) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (impl_->bytes.size() < max_bytes) impl_->bytes = lend_buffer(max_bytes);
    int got = ::recv(handle_of(source), impl_->bytes.data(), io_length(max_bytes), 0);
    int code = got == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    impl_->offset = 0;
    impl_->pending = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (impl_->pending == 0) give_back(impl_->bytes);
    if (got == SOCKET_ERROR) {
        if (code == WSAEWOULDBLOCK) return std::nullopt;
        throw SystemError("recv", code);
    }
    return impl_->pending;
}

bool ChunkBuffer::send_to(const Socket& destination) {
    if (!impl_) return true;
    while (impl_->pending > 0) {
        int sent = ::send(handle_of(destination), impl_->bytes.data() + impl_->offset, io_length(impl_->pending), 0);
        if (sent == SOCKET_ERROR) {
            int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) return false;
            throw SystemError("send", code);
        }
        impl_->offset += static_cast<std::size_t>(sent);
        impl_->pending -= static_cast<std::size_t>(sent);
    }
    give_back(impl_->bytes);
    return true;
}

std::size_t ChunkBuffer::pending() const noexcept {
    return impl_ ? impl_->pending : 0;
}

}  // namespace tarvex::net
