// Windows: the Winsock calls under the socket layer. Error numbers are WSAGetLastError
// codes. Winsock calls are not interrupted by the console interrupt (its handler runs on
// a thread of its own), so there is nothing to resume here; the loops notice the flag
// after each readiness wait.

#include <cerrno>
#include <cstring>

#include "common/os/sockets.h"
// clang-format off
// After winsock2.h and windows.h, which sockets.h brings in the order they need.
#include <iphlpapi.h>
#include <mswsock.h>
// clang-format on

namespace tarvex::net {

void set_non_blocking(SOCKET handle) {
    u_long non_blocking = 1;
    if (::ioctlsocket(handle, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        throw last_error("ioctlsocket FIONBIO");
    }
}

namespace {

// What every relayed socket needs.
void set_relay_options(SOCKET handle) {
    DWORD one = 1;
    // Best effort: a relay that adds Nagle delay to a latency-bound peer is a slow relay.
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), static_cast<int>(sizeof one));
    // An urgent byte is relayed in line as an ordinary byte. Held out of line it would be
    // skipped by recv and keep POLLRDBAND up, so every wait would return at once.
    ::setsockopt(handle, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&one), static_cast<int>(sizeof one));
}

// True when the connect completed; otherwise WSAGetLastError tells why not.
bool connect_to(const Socket& socket, const Address& target) {
    return ::connect(handle_of(socket), static_cast<const sockaddr*>(target.data()), static_cast<int>(target.size())) ==
           0;
}

}  // namespace

void ensure_initialized() {
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) throw SystemError("WSAStartup", status);
}

Socket::~Socket() {
    if (is_open()) ::closesocket(handle_of(*this));
}

void Socket::close() {
    if (!is_open()) return;
    SOCKET handle = static_cast<SOCKET>(release());
    if (::closesocket(handle) != 0) throw last_error("close socket");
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

Socket new_listener_socket(Family family, bool for_relay) {
    Socket listener = new_stream_socket(family);
    // Winsock documents only some of the listener's options as inherited: accept_next
    // sets them all on each connection.
    if (for_relay) set_non_blocking(handle_of(listener));
    return listener;
}

void set_int_option(const Socket& socket, int level, int name, int value, const std::string& what) {
    DWORD option = static_cast<DWORD>(value);
    if (::setsockopt(handle_of(socket), level, name, reinterpret_cast<const char*>(&option),
                     static_cast<int>(sizeof option)) != 0) {
        throw last_error(what);
    }
}

void bind_and_listen(const Socket& socket, const Address& local, int backlog, const std::string& where) {
    if (::bind(handle_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<int>(local.size())) != 0) {
        throw last_error("bind " + where);
    }
    if (::listen(handle_of(socket), backlog) != 0) throw last_error("listen " + where);
}

int largest_backlog() noexcept {
    // SOMAXCONN asks Winsock for its largest reasonable backlog.
    return SOMAXCONN;
}

Endpoint local_endpoint(const Socket& socket) {
    sockaddr_storage storage{};
    int length = static_cast<int>(sizeof storage);
    if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw last_error("getsockname");
    }
    return endpoint_of(storage);
}

int local_port(const Socket& socket) {
    return local_endpoint(socket).port;
}

std::optional<Accepted> accept_next(const Socket& listener, bool for_relay) {
    sockaddr_storage storage{};
    int length = static_cast<int>(sizeof storage);
    SOCKET handle = ::accept(handle_of(listener), reinterpret_cast<sockaddr*>(&storage), &length);
    if (handle == INVALID_SOCKET) {
        int code = ::WSAGetLastError();
        if (for_relay && code == WSAEWOULDBLOCK) return std::nullopt;
        throw SystemError("accept", code);
    }
    Socket connection(static_cast<Socket::native_type>(handle));
    // Accepted sockets take the listener's attributes; this makes sure of the one that matters.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    if (for_relay) prepare_for_relay(connection);
    return Accepted{std::move(connection), endpoint_of(storage)};
}

addrinfo* find_addresses(const std::string& host, int port, const addrinfo& hints) {
    addrinfo* found = nullptr;
    // getaddrinfo returns a Winsock code itself.
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        throw SystemError("resolve \"" + host + "\" for IPv6: error " + std::to_string(status), status);
    }
    return found;
}

void prepare_for_relay(const Socket& socket) {
    enable_keepalive(socket);
    set_non_blocking(handle_of(socket));
    set_relay_options(handle_of(socket));
}

Socket new_connecting_socket(Family family) {
    Socket socket = new_stream_socket(family);
    set_non_blocking(handle_of(socket));
    set_relay_options(handle_of(socket));
    return socket;
}

void bind_source(const Socket& socket, const Address& source, const std::string& where) {
    // SO_REUSE_UNICASTPORT of ws2def.h (Windows 10 and later), which mingw's headers
    // lack: the port is chosen at the connect, not at the bind, so that it need only be
    // free for its own four-tuple. Where the system does not know it, bind picks the port.
    constexpr int reuse_unicast_port_option = 0x3007;
    DWORD one = 1;
    ::setsockopt(handle_of(socket), SOL_SOCKET, reuse_unicast_port_option, reinterpret_cast<const char*>(&one),
                 static_cast<int>(sizeof one));
    if (::bind(handle_of(socket), static_cast<const sockaddr*>(source.data()), static_cast<int>(source.size())) != 0) {
        int code = ::WSAGetLastError();
        std::string address = source.text();
        throw SourceBindError(where + ": bind " + address, code, address.substr(0, address.rfind(':')));
    }
}

bool start_connect_now(const Socket& socket, const Address& target, const std::string& where) {
    if (connect_to(socket, target)) return true;
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) throw SystemError(where, code);
    return false;
}

void connect_and_wait(const Socket& socket, const Address& target, const std::string& where) {
    if (!connect_to(socket, target)) throw last_error(where);
}

int pending_error(const Socket& socket, const std::string& context) {
    int error_number = 0;
    int length = static_cast<int>(sizeof error_number);
    if (::getsockopt(handle_of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error_number), &length) != 0) {
        throw last_error(context);
    }
    return error_number;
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

void shut_down_directions(const Socket& socket, bool both, const char* what) {
    if (::shutdown(handle_of(socket), both ? SD_BOTH : SD_SEND) == 0) return;
    // WSAENOTCONN: the connection has already ended (reset, or both sides closed).
    int code = ::WSAGetLastError();
    if (code != WSAENOTCONN) throw SystemError(what, code);
}

std::optional<std::size_t> send_now(const Socket& socket, const void* data, std::size_t size) {
    int sent = ::send(handle_of(socket), static_cast<const char*>(data), io_length(size), 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    throw SystemError("send", code);
}

std::optional<std::size_t> receive_now(const Socket& socket, void* data, std::size_t size) {
    int got = ::recv(handle_of(socket), static_cast<char*>(data), io_length(size), 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    throw SystemError("recv", code);
}

void wait_until_ready(const Socket& socket, bool writable) {
    WSAPOLLFD entry{};
    entry.fd = handle_of(socket);
    entry.events = static_cast<short>(writable ? POLLWRNORM : POLLRDNORM);
    if (::WSAPoll(&entry, 1, -1) < 0) throw last_error("WSAPoll");
}

bool has_interface(std::uint32_t index) noexcept {
    NET_LUID luid{};
    return index != 0 && ::ConvertInterfaceIndexToLuid(index, &luid) == NO_ERROR;
}

}  // namespace tarvex::net
