#pragma once

// The socket layer both programs use: a move-only owner of one socket and the few
// operations the loops need. Every call that fails throws SystemError carrying the
// OS error number and a short context; EINTR is resumed unless the console interrupt
// arrived, which throws ConsoleInterrupt. One implementation file per OS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvex {
class SystemError;
}

namespace tarvex::net {

enum class Family { ipv4, ipv6 };

// A peer or local address as the programs write it in their messages.
struct Endpoint {
    Family family = Family::ipv4;
    std::string host;
    int port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only
};

// "('127.0.0.1', 999)" for IPv4, "('::1', 999, 0, 0)" for IPv6.
std::string describe_endpoint(const Endpoint& endpoint);

class Socket {
public:
    using native_type = std::uintptr_t;

    Socket() noexcept = default;
    explicit Socket(native_type handle) noexcept : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Closes quietly; call close() where a failure to close must be seen.
    ~Socket();

    bool is_open() const noexcept { return handle_ != invalid; }
    native_type native() const noexcept { return handle_; }
    native_type release() noexcept;
    // Closes the socket; throws SystemError if the OS reports a failure. The socket is
    // released either way.
    void close();

    static constexpr native_type invalid = ~native_type{0};

private:
    native_type handle_ = invalid;
};

// A TCP listener: SO_REUSEADDR set, IPv6 listeners made IPv6-only, bound to
// address:port, listening with `backlog`. Throws SystemError naming the step.
Socket open_listener(Family family, const std::string& address, int port, int backlog);

// The port a bound socket has (for listeners bound to port 0).
int local_port(const Socket& socket);

struct Accepted {
    Socket connection;
    Endpoint peer;
};
// Accepts one waiting connection. Throws SystemError on failure; see
// is_transient_accept_failure and is_descriptor_exhaustion for what a loop survives.
Accepted accept_connection(const Socket& listener);

// A failure of accept caused by a peer or by load, not by a fault of ours.
bool is_transient_accept_failure(const SystemError& failure) noexcept;
// Accept failed because descriptors or buffers ran out; retrying at once would spin.
bool is_descriptor_exhaustion(const SystemError& failure) noexcept;

// A connect failed because nothing listens at the address (the peer refused it).
bool is_connection_refused(const SystemError& failure) noexcept;

// Connects a new IPv4 stream socket to a numeric address, waiting for completion.
Socket connect_ipv4(const std::string& address, int port);
// Resolves host for IPv6 addresses only (no IPv4-mapped results), and connects a new
// IPv6 stream socket to the first address found. An empty host is a failure.
Socket connect_ipv6_host(const std::string& host, int port);

// Readies a connected socket for the relay: sends no longer wait for room (the
// relay keeps what does not fit) and small chunks go out at once.
void prepare_for_relay(const Socket& socket);

// Shuts down the sending direction only; the peer then reads end of stream.
void shutdown_send(const Socket& socket);
// Shuts down both directions. A connection that has already ended counts as shut.
void shutdown_both(const Socket& socket);

// Sends every byte, waiting as long as it takes; for tools and tests, not the relay.
void send_all(const Socket& socket, const void* data, std::size_t size);
// Receives up to size bytes, waiting for at least one; 0 means end of stream.
std::size_t receive_some(const Socket& socket, void* data, std::size_t size);

// One direction of a relayed pair: the bytes of one chunk received from the source
// and not yet taken by the destination. Memory (or, on Linux, a kernel pipe) is taken
// only when the first chunk arrives, so idle pairs cost nothing.
class ChunkBuffer {
public:
    ChunkBuffer();
    ~ChunkBuffer();
    ChunkBuffer(ChunkBuffer&&) noexcept;
    ChunkBuffer& operator=(ChunkBuffer&&) noexcept;

    // Receives one chunk of at most max_bytes from source into the empty buffer.
    // Returns the bytes received, 0 at end of stream, nullopt when nothing was there
    // after all. Throws SystemError when the receive fails.
    std::optional<std::size_t> receive_from(const Socket& source, std::size_t max_bytes);
    // Sends as much of the chunk as the destination takes now, without waiting.
    // Returns true when the chunk is gone. Throws SystemError when the send fails.
    bool send_to(const Socket& destination);
    std::size_t pending() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::net
