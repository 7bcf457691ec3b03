#pragma once

// Inside the platform layer only: the system's socket headers, and the calls that the
// layer's portable files (address.cpp, net.cpp, nonblocking.cpp, blocking.cpp) build on.
// Each call below the portable ones has one definition per OS, in net_posix.cpp or
// net_windows.cpp; all throw SystemError like the calls of net.h.

#ifdef _WIN32
#include <cerrno>

#include "common/os/windows_api.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex::net {

#ifdef _WIN32
using address_length = int;
inline constexpr int invalid_argument_error = WSAEINVAL;
inline constexpr int connection_reset_error = WSAECONNRESET;
inline constexpr int connection_refused_error = WSAECONNREFUSED;
inline constexpr int would_block_error = WSAEWOULDBLOCK;
// Failures of accept caused by a peer or by load, not by a fault of ours.
inline constexpr int transient_accept_errors[] = {WSAECONNRESET, WSAECONNABORTED, WSAEWOULDBLOCK,  WSAEINTR,
                                                  WSAENETDOWN,   WSAENETUNREACH,  WSAEHOSTUNREACH, WSAEHOSTDOWN};
// Besides Winsock's codes, the errno values that mean the same on POSIX: the command
// shell behind the server's scan is started by _popen, which reports a full descriptor
// table as EMFILE. Winsock's codes start at 10000 (WSA_NOT_ENOUGH_MEMORY aside, which is
// 8), so the two ranges do not meet.
inline constexpr int descriptor_exhaustion_errors[] = {WSAEMFILE, WSAENOBUFS, WSA_NOT_ENOUGH_MEMORY, EMFILE, ENFILE,
                                                       ENOBUFS,   ENOMEM};

inline SOCKET handle_of(const Socket& socket) {
    return static_cast<SOCKET>(socket.native());
}
// Makes the socket's calls return at once instead of waiting.
void set_non_blocking(SOCKET handle);
inline SystemError last_error(const std::string& context) {
    return SystemError(context, ::WSAGetLastError());
}
// Winsock lengths are int; a chunk never comes near the limit, a caller's buffer may.
inline int io_length(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}
#else
using address_length = socklen_t;
inline constexpr int invalid_argument_error = EINVAL;
inline constexpr int connection_reset_error = ECONNRESET;
inline constexpr int connection_refused_error = ECONNREFUSED;
inline constexpr int would_block_error = EAGAIN;
// Failures of accept caused by a peer or by load, not by a fault of ours.
inline constexpr int transient_accept_errors[] = {ECONNABORTED, EPROTO,      EPERM,      EAGAIN,
                                                  ENETDOWN,     ENOPROTOOPT, EHOSTDOWN,  ENONET,
                                                  EHOSTUNREACH, EOPNOTSUPP,  ENETUNREACH};
inline constexpr int descriptor_exhaustion_errors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};

inline int fd_of(const Socket& socket) {
    return static_cast<int>(socket.native());
}
inline bool would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK;
}
#endif

// --- Portable, in address.cpp.

// "[::1]:80" or "127.0.0.1:80".
std::string address_text(Family family, const std::string& address, int port);
// Throws SystemError(context + ": port must be 0-65535") for a port outside the range.
void check_port_range(int port, const std::string& context);
// Like numeric_address, with `context` ("bind [::1]:80") leading a failure's message.
Address address_in_context(const std::string& context, Family family, const std::string& address, int port);
// The family, host, port (and IPv6 flow and scope) of a socket address.
Endpoint endpoint_of(const sockaddr_storage& address);

// Builds an Address from a socket address the OS filled in (of `size` bytes).
struct AddressAccess {
    static Address from_storage(const sockaddr_storage& storage, std::size_t size);
};

// --- Portable, in net.cpp.

// A listener bound to address:port. A relay listener never waits in accept, and on
// POSIX its accepted connections inherit what the relay needs.
Socket listen_on(Family family, const std::string& address, int port, int backlog, bool for_relay);

// --- One definition per OS.

// What the OS wants before the first socket: Winsock started once (WSAStartup is
// counted per process, and the layer never stops it: the process's end does), or
// SIGPIPE ignored on POSIX.
void ensure_initialized();
// A blocking TCP socket that child processes do not inherit.
Socket new_stream_socket(Family family);
// Shuts down the sending direction, or both; a connection that has already ended
// counts as shut.
void shut_down_directions(const Socket& socket, bool both, const char* what);
// A socket for a listener, blocking or for the relay.
Socket new_listener_socket(Family family, bool for_relay);
void set_int_option(const Socket& socket, int level, int name, int value, const std::string& what);
void bind_and_listen(const Socket& socket, const Address& local, int backlog, const std::string& where);
// The largest backlog that the system takes.
int largest_backlog() noexcept;
// The next connection. For a relay listener: ready for the relay, nullopt when none
// waits. For a blocking listener: waits for one.
std::optional<Accepted> accept_next(const Socket& listener, bool for_relay);
// An owned list of the resolver's answers; at least one. Waits for the name service.
addrinfo* find_addresses(const std::string& host, int port, const addrinfo& hints);
// A non-blocking socket with the relay's options, for a connect.
Socket new_connecting_socket(Family family);
// Binds a socket about to connect to `source` (port 0), leaving the port for the
// connect to choose where the system can; a failure names `where` and the source.
void bind_source(const Socket& socket, const Address& source, const std::string& where);
// Starts the connect; true when it completed at once, false while it goes on.
bool start_connect_now(const Socket& socket, const Address& target, const std::string& where);
// Connects a blocking socket, waiting for the outcome.
void connect_and_wait(const Socket& socket, const Address& target, const std::string& where);
// The socket's pending error (0 when none).
int pending_error(const Socket& socket, const std::string& context);
// One send (or receive): the bytes sent (or received, 0 at end of stream); nullopt when
// a non-blocking socket has no room (or nothing) now.
std::optional<std::size_t> send_now(const Socket& socket, const void* data, std::size_t size);
std::optional<std::size_t> receive_now(const Socket& socket, void* data, std::size_t size);
// Waits until the socket is writable (or readable), or failed.
void wait_until_ready(const Socket& socket, bool writable);
// A UDP socket that never waits and that child processes do not inherit.
Socket new_datagram_socket(Family family);
// Binds a socket to `local`; a failure names `where`.
void bind_socket(const Socket& socket, const Address& local, const std::string& where);
// One datagram now, from anyone (its sender into `sender`), or to `target`; nullopt
// when there is nothing (or no room) now.
std::optional<std::size_t> receive_datagram_now(const Socket& socket, void* data, std::size_t size,
                                                sockaddr_storage& sender, address_length& sender_length);
std::optional<std::size_t> send_datagram_now(const Socket& socket, const void* data, std::size_t size,
                                             const Address& target);

}  // namespace tarvex::net
