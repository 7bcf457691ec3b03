#pragma once

// The socket layer both programs use: a move-only owner of one socket and the few
// operations the loops need (blocking.h adds the blocking calls of tests and tools). Every call that fails throws
// SystemError carrying the OS error number and a short context; EINTR is resumed unless the console interrupt arrived,
// which throws ConsoleInterrupt. One implementation file per OS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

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
    std::uint32_t flowinfo = 0;                // IPv6 only
    std::uint32_t scope_id = 0;                // IPv6 only
    std::array<std::uint8_t, 16> octets = {};  // IPv6 only: the address's bytes, as sent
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

// The port a bound socket has (for listeners bound to port 0).
int local_port(const Socket& socket);
// The address and port a bound or connected socket has (an accepted connection's: the
// address its client reached). Throws SystemError.
Endpoint local_endpoint(const Socket& socket);

struct Accepted {
    Socket connection;
    Endpoint peer;
};
// A failure of accept caused by a peer or by load, not by a fault of ours.
bool is_transient_accept_failure(const SystemError& failure) noexcept;
// Accept failed because descriptors or buffers ran out; retrying at once would spin.
bool is_descriptor_exhaustion(const SystemError& failure) noexcept;
// A connect failed because nothing listens at the address (the peer refused it).
bool is_connection_refused(const SystemError& failure) noexcept;

// Readies a connected socket for the relay: sends no longer wait for room (the
// relay keeps what does not fit), small chunks go out at once, and keepalive is on
// (enable_keepalive). Throws SystemError.
void prepare_for_relay(const Socket& socket);

// --- The loops' connection path. Nothing here waits for a peer; resolve_ipv6 alone
// waits, for the name service, and runs on the resolver's thread (resolver.h).

// A socket address of either family, as the OS takes it.
class Address {
   public:
    Family family() const noexcept { return family_; }
    const void* data() const noexcept { return storage_; }
    std::size_t size() const noexcept { return size_; }
    // "[::1]:80" or "127.0.0.1:80"; a scope id as "[fe80::1%2]:80".
    std::string text() const;
    // ::1 or 127.0.0.0/8.
    bool is_loopback() const noexcept;
    // The 16 bytes of an IPv6 address as sent; all zeros for an IPv4 one.
    std::array<std::uint8_t, 16> ipv6_octets() const noexcept;
    // The 16 bytes as IPv6 has them: an IPv4 address as ::ffff:a.b.c.d (a key that
    // holds either family).
    std::array<std::uint8_t, 16> octets_as_ipv6() const noexcept;
    // The zone of an IPv6 address (the interface's number); 0 for none, and for IPv4.
    std::uint32_t scope_id() const noexcept;
    int port() const noexcept;
    // As the programs write it in their messages (describe_endpoint).
    Endpoint endpoint() const;

   private:
    friend Address numeric_address(Family family, const std::string& address, int port);
    friend Address ipv4_address(const std::array<std::uint8_t, 4>& octets, int port);
    friend Address resolve_ipv6(const std::string& host, int port);
    friend Address address_in_context(const std::string& context, Family family, const std::string& address, int port);
    friend struct AddressAccess;
    alignas(8) unsigned char storage_[128] = {};
    std::size_t size_ = 0;
    Family family_ = Family::ipv4;
};

// A numeric address and a port; an IPv6 one may carry a zone after '%' ("fe80::1%eth0",
// or the interface's number, which is what Windows takes), which becomes its scope id.
// Never asks the name service. Throws SystemError (EINVAL) for text that is not an
// address of the family, or a port outside 0-65535.
Address numeric_address(Family family, const std::string& address, int port);
// An IPv6 peer to connect to, as numeric_address reads it; an IPv4-mapped address
// (::ffff:a.b.c.d), which names an IPv4 host, is no IPv6 address either.
Address numeric_ipv6_peer(const std::string& address, int port);
// Whether this host has a network interface of that number (the zone of an IPv6
// address); false for 0.
bool has_interface(std::uint32_t index) noexcept;
// The failure of a port outside 0-65535, or one that fits no integer, for the step that
// `context` names with the port as it was given ("bind 127.0.0.1:70000"): as the calls
// here fail such a port, with the system's number for an invalid argument.
SystemError port_out_of_range(const std::string& context, std::source_location where = std::source_location::current());
// The IPv4 address of these 4 bytes (as sent: 127.0.0.1 is {127, 0, 0, 1}) and a port.
// Throws SystemError (EINVAL) for a port outside 0-65535.
Address ipv4_address(const std::array<std::uint8_t, 4>& octets, int port);
// The first IPv6 address that the system's resolver finds for host (no IPv4-mapped
// results). Waits for the name service: call it off the loop. An empty host, a port
// outside 0-65535 or a failed lookup throws SystemError.
Address resolve_ipv6(const std::string& host, int port);

// A listener for a loop: SO_REUSEADDR set, IPv6 listeners made IPv6-only, bound to
// address:port with the system's largest backlog, and never waiting in accept. Connections accepted from it come ready
// for the relay.
Socket open_relay_listener(Family family, const std::string& address, int port);
// Accepts one waiting connection from a relay listener, ready for the relay; nullopt
// when none waits. Throws SystemError on failure; see is_transient_accept_failure and
// is_descriptor_exhaustion for what a loop survives.
std::optional<Accepted> accept_waiting(const Socket& listener);

// An outbound connection under way: a new socket, ready for the relay, whose connect
// has started. `connected` tells whether it completed at once; otherwise the socket
// turns writable (or failed) when it completes, and finish_connect tells which.
struct Connecting {
    Socket socket;
    bool connected = false;
};
// Throws SystemError when the socket cannot be had or the connect fails at once; a
// failed connect names `where` ("connect [host]:80"). An IPv6 socket is IPv6-only, so
// an IPv4-mapped target fails (ENETUNREACH) rather than being reached over IPv4.
// With `source` (an address of the target's family, port 0) the socket is bound to it
// before the connect, the port left for the connect to choose where the system can
// (Linux: IP_BIND_ADDRESS_NO_PORT; Windows: SO_REUSE_UNICASTPORT), so that each source
// address has a range of ports of its own. A bind that fails throws SystemError like a
// failed connect, naming `where` and the source.
Connecting start_connect(const Address& target, const std::string& where, const Address* source = nullptr);
// After the wait reported a connecting socket writable or failed: returns when the
// connect succeeded, throws SystemError(where) with the connect's own error number
// when it failed. Writable without failure is success; nothing is asked of the OS then.
void finish_connect(const Socket& socket, bool reported_failed, const std::string& where);
// Sends `bytes` (a few, ahead of a relay: the PROXY header) on a connection whose connect
// has just completed, without waiting. Its send buffer is empty then, so they go at once;
// should the OS take fewer, nothing waits for room: throws SystemError(context) with the
// "would block" number, as for any failed send.
void send_preface(const Socket& socket, const std::string& bytes, const std::string& context);
// For a connection that the readiness wait reported failed (a reset, a failed connect):
// throws SystemError(context) with the socket's pending error, or with the error of a
// reset connection when the OS kept none.
[[noreturn]] void throw_connection_failure(const Socket& socket, const std::string& context);

// How a relayed connection whose peer has gone silent is probed.
struct KeepaliveFigures {
    int idle_seconds;      // silence before the first probe
    int interval_seconds;  // between unanswered probes
    int probe_count;       // unanswered probes that end the connection
};
// The figures of relayed connections, defined in keepalive.cpp.
extern const KeepaliveFigures relay_keepalive;

// Turns on TCP keepalive with relay_keepalive's figures: a connection whose peer has
// vanished without ending it (a cable pulled, a NAT that forgot the mapping) fails
// after idle + interval * count seconds of silence, and its pair ends like one that
// was reset. A live peer answers the probes and is never affected. (Windows before
// 10 version 1703 sends a fixed 10 probes.) Throws SystemError.
void enable_keepalive(const Socket& socket);

// --- Datagrams (UDP): the server's UDP bridges and their flows. Nothing here waits.

// The largest UDP payload over IPv4 (65,535 bytes less the IPv4 and UDP headers) and over
// IPv6 (less the UDP header alone; jumbograms aside).
inline constexpr std::size_t largest_ipv4_datagram = 65507;
inline constexpr std::size_t largest_ipv6_datagram = 65527;

// The receive and send buffers that UDP sockets ask for (SO_RCVBUF, SO_SNDBUF). A bridge
// socket (and the client's local port) takes every client's datagrams: a burst of many
// clients waits there for the next pass instead of being dropped. A flow's socket serves
// one client and there may be thousands, so it asks for less. The system caps what is
// asked at its own limit (Linux: net.core.rmem_max and wmem_max) and charges against it
// only the datagrams that wait.
inline constexpr int bridge_socket_buffer = 4 << 20;
inline constexpr int flow_socket_buffer = 256 << 10;

// A UDP socket for a bridge: IPv6-only, bound to address:port, never waiting, with the
// buffers of bridge_socket_buffer, and told for each datagram which of this host's
// addresses it was sent to (IPV6_RECVPKTINFO; on Windows IPV6_PKTINFO, with the ICMP
// "port unreachable" that a reply may bring kept from failing the socket:
// SIO_UDP_CONNRESET off). Throws SystemError, naming the address.
Socket open_datagram_bridge(const std::string& address, int port);

// One datagram that reached a bridge.
struct BridgeDatagram {
    std::size_t size = 0;                     // the bytes that fit in the buffer
    bool truncated = false;                   // it was longer than the buffer: its end is lost
    Address peer;                             // who sent it
    std::array<std::uint8_t, 16> local = {};  // the address it was sent to
    std::uint32_t local_interface = 0;        // and the interface it came in on
};
// Receives one datagram waiting on a bridge socket into `buffer`; nullopt when none
// waits. Throws SystemError.
std::optional<BridgeDatagram> receive_on_bridge(const Socket& bridge, void* buffer, std::size_t size);
// Sends one datagram from a bridge socket to `peer`, from the address `local` on
// `interface_index` (what the peer's datagram was sent to: so the reply comes from the very
// address and port the peer reached). False when there is no room now. Throws
// SystemError.
bool send_from_bridge(const Socket& bridge, const void* data, std::size_t size, const Address& peer,
                      const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index);

// A UDP socket bound to address:port of `family` (the client's 127.0.0.1:LOCALPORT),
// never waiting, with the buffers of a bridge; on Windows a reply's ICMP "port unreachable" is kept from failing it
// (SIO_UDP_CONNRESET off). receive_on_bridge reads it (`local` stays all zeros). Throws
// SystemError, naming the address.
Socket open_datagram_port(Family family, const std::string& address, int port);
// Sends one datagram from an unconnected UDP socket to `peer`; false when there is no
// room now. Throws SystemError.
bool send_datagram_to(const Socket& socket, const void* data, std::size_t size, const Address& peer);

// The UDP socket of one flow: bound to `source` (an address of the target's family, port
// 0) when given, so the port is the system's choice for that source, connected to
// `target`, never waiting, with the buffers of flow_socket_buffer. Throws SystemError naming the target
// (SourceBindError for the bind).
Socket open_datagram_flow(const Address& target, const Address* source);
struct FlowDatagram {
    std::size_t size = 0;
    bool truncated = false;  // longer than the buffer: its end is lost
};
// Receives one datagram from a flow's peer; nullopt when none waits. Throws SystemError;
// is_connection_refused tells that the peer's host answered with "port unreachable".
std::optional<FlowDatagram> receive_on_flow(const Socket& flow, void* buffer, std::size_t size);
// Sends one datagram to a flow's peer; false when there is no room now. Throws
// SystemError as receive_on_flow.
bool send_on_flow(const Socket& flow, const void* data, std::size_t size);

// --- Datagrams in batches: the relay's path under load. On Linux one recvmmsg or
// sendmmsg carries a whole batch; on Windows each datagram is still one call, behind the
// same interface.

// One datagram to send: its bytes stay the caller's.
struct OutgoingDatagram {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Room for the datagrams that one receive takes from a UDP socket: `slots` datagrams of up
// to `largest` bytes each, with what the system says of each (BridgeDatagram; a flow's
// datagrams have their size and truncated alone). A datagram's bytes and facts stay until
// the next receive into the batch. The bytes are not cleared first, so a batch costs the
// memory of the datagrams it has held, not of all its slots.
class DatagramBatch {
   public:
    DatagramBatch(std::size_t slots, std::size_t largest);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    std::size_t slots() const noexcept { return slots_; }
    // The datagrams of the last receive, first to last.
    std::size_t size() const noexcept { return size_; }
    const BridgeDatagram& operator[](std::size_t index) const noexcept { return facts_[index]; }
    const unsigned char* bytes(std::size_t index) const noexcept { return bytes_.get() + index * largest_; }
    OutgoingDatagram outgoing(std::size_t index) const noexcept { return {bytes(index), facts_[index].size}; }
    // True when the last receive found the socket empty: its readiness tells of the next
    // datagram. False when more may wait (the batch was filled, or on Windows, always
    // after a datagram).
    bool drained() const noexcept { return drained_; }

   private:
    friend struct DatagramBatchAccess;
    struct Records;  // the system call's own, one a slot; per OS

    std::size_t slots_;
    std::size_t largest_;
    std::unique_ptr<unsigned char[]> bytes_;
    std::vector<BridgeDatagram> facts_;
    std::size_t size_ = 0;
    bool drained_ = true;
    std::unique_ptr<Records> records_;
};

// Takes the datagrams waiting on a bridge socket (or on the client's local port), as many
// as the batch has slots for; returns how many, 0 when none waits. A failure before the
// first datagram is thrown (SystemError); one after it is kept by the system for the next
// receive, and the socket shows ready until then.
std::size_t receive_on_bridge(const Socket& bridge, DatagramBatch& batch);
// The same from a flow's peer; a refusal (is_connection_refused) is thrown as by the
// one-datagram call.
std::size_t receive_on_flow(const Socket& flow, DatagramBatch& batch);
// Sends `datagrams` in order, from the first, until one cannot go; returns how many went.
// Fewer than given: the next has no room now, or it failed, and a call with the rest
// begins with it (a refusal the system reported once may not show again; the socket
// tells it anew when the peer refuses again). A failure of the first is thrown
// (SystemError), as by the one-datagram calls.
std::size_t send_on_flow(const Socket& flow, std::span<const OutgoingDatagram> datagrams);
std::size_t send_from_bridge(const Socket& bridge, std::span<const OutgoingDatagram> datagrams, const Address& peer,
                             const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index);
std::size_t send_datagrams_to(const Socket& socket, std::span<const OutgoingDatagram> datagrams, const Address& peer);

// Shuts down the sending direction only; the peer then reads end of stream.
void shutdown_send(const Socket& socket);
// Shuts down both directions. A connection that has already ended counts as shut.
void shutdown_both(const Socket& socket);

// One direction of a relayed pair: the bytes of one chunk received from the source
// and not yet taken by the destination. Memory (or, on Linux, a kernel pipe) is held
// only while a chunk is in flight, so idle pairs cost nothing, however much they carried.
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
