// Windows: the UDP sockets of both programs - the server's IPv6 bridges (the address each
// datagram went to, through WSARecvMsg's IPV6_PKTINFO, and replies sent from it), its
// flows, the client's local port - one Winsock call per datagram behind the batches.

#include <cerrno>
#include <cstring>

#include "common/os/sockets.h"
// clang-format off
// After winsock2.h and windows.h, which sockets.h brings in the order they need.
#include <mswsock.h>
// clang-format on

namespace tarvex::net {

// Gives the same UDP operations on Winsock: sockets are made overlapped-capable and
// non-inheritable, then switched to non-blocking. An empty queue or a full buffer yields nullopt,
// false or 0 rather than a throw. Bridges receive through the WSARecvMsg extension with
// IPV6_PKTINFO and reply through WSASendMsg; bridges and ports ask to turn off SIO_UDP_CONNRESET,
// and flows report WSAECONNRESET as WSAECONNREFUSED. A datagram longer than the buffer becomes a
// truncated one filling it. A batch receive takes one datagram, and a batch send makes one call
// per datagram.
Socket new_datagram_socket(Family family) {
    ensure_initialized();
    int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    SOCKET handle =
        ::WSASocketW(domain, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) throw last_error(family == Family::ipv6 ? "socket udp ipv6" : "socket udp ipv4");
    Socket socket(static_cast<Socket::native_type>(handle));
    // WSASocketW has no non-blocking flag, so the mode is set once the handle exists.
    set_non_blocking(handle);
    return socket;
}

namespace {

// Winsock has WSARecvMsg only behind an extension pointer, asked of a socket once.
LPFN_WSARECVMSG receive_message_function(SOCKET handle) {
    // Cached for the whole process after the first lookup; later calls return it without using
    // handle.
    static LPFN_WSARECVMSG found = nullptr;
    if (found) return found;
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    // Asks the socket's provider for the WSARecvMsg pointer, which is written straight into found;
    // a failure throws.
    if (::WSAIoctl(handle, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &returned, nullptr,
                   nullptr) != 0) {
        throw last_error("WSAIoctl WSARecvMsg");
    }
    return found;
}

// The room for one IPV6_PKTINFO message.
union PacketInfoControl {
    // WSACMSGHDR sets the union's alignment, so WSA_CMSG_FIRSTHDR on room gives a usable header.
    WSACMSGHDR header;
    char room[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
};

// Best effort: a system that gives less than asked still relays, with more loss under
// load.
void ask_for_buffers(const Socket& socket, int bytes) {
    ::setsockopt(handle_of(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    ::setsockopt(handle_of(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

}  // namespace

// Binds an IPv6-only UDP socket to address and port, with IPV6_PKTINFO on so each datagram's local
// address arrives with it, and SIO_UDP_CONNRESET off; all of this happens before bind.
Socket open_datagram_bridge(const std::string& address, int port) {
    std::string where = address_text(Family::ipv6, address, port);
    Socket bridge = new_datagram_socket(Family::ipv6);
    set_int_option(bridge, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    // On Winsock this option name turns on the PKTINFO message for received datagrams.
    set_int_option(bridge, IPPROTO_IPV6, IPV6_PKTINFO, 1, "setsockopt IPV6_PKTINFO " + where);
    ask_for_buffers(bridge, bridge_socket_buffer);
    // Else an ICMP "port unreachable" for one reply fails the bridge's next receive
    // (WSAECONNRESET) as if the bridge itself had failed.
    BOOL report = FALSE;
    // WSAIoctl requires this count, but the request has no output.
    DWORD returned = 0;
    ::WSAIoctl(handle_of(bridge), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    Address local = address_in_context("bind udp " + where, Family::ipv6, address, port);
    if (::bind(handle_of(bridge), static_cast<const sockaddr*>(local.data()), static_cast<int>(local.size())) != 0) {
        throw last_error("bind udp " + where);
    }
    return bridge;
}

// Reads one datagram without waiting: nullopt when none is queued, else its size, sender,
// truncation and local address.
std::optional<BridgeDatagram> receive_on_bridge(const Socket& bridge, void* buffer, std::size_t size) {
    sockaddr_storage peer{};
    WSABUF bytes{static_cast<ULONG>(io_length(size)), static_cast<char*>(buffer)};
    PacketInfoControl control{};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&peer);
    message.namelen = sizeof peer;
    message.lpBuffers = &bytes;
    message.dwBufferCount = 1;
    message.Control.buf = control.room;
    message.Control.len = sizeof control.room;
    DWORD got = 0;
    // The extension returns 0 on success and leaves the byte count in got.
    if (receive_message_function(handle_of(bridge))(handle_of(bridge), &message, &got, nullptr, nullptr) != 0) {
        int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return std::nullopt;
        // WSAEMSGSIZE means the datagram was longer than the buffer, with its first bytes there.
        // It is kept as truncated with size set to the buffer's length, so 1500 bytes into 1024
        // give size 1024.
        if (code != WSAEMSGSIZE) throw SystemError("WSARecvMsg udp bridge", code);
        message.dwFlags |= MSG_TRUNC;
        got = static_cast<DWORD>(size);
    }
    BridgeDatagram datagram;
    datagram.size = got;
    datagram.truncated = (message.dwFlags & MSG_TRUNC) != 0;
    // The call rewrote namelen to the sender's address length.
    datagram.peer = AddressAccess::from_storage(peer, static_cast<std::size_t>(message.namelen));
    // Every control message is walked; the last IPV6_PKTINFO wins, and without one, local and
    // local_interface keep their defaults.
    for (WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message); item; item = WSA_CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IPV6 || item->cmsg_type != IPV6_PKTINFO) continue;
        IN6_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(item), sizeof info);
        std::memcpy(datagram.local.data(), &info.ipi6_addr, datagram.local.size());
        datagram.local_interface = info.ipi6_ifindex;
    }
    return datagram;
}

// Sends one datagram to peer with `local` on interface_index as its source. Returns true when it
// was sent and false when the buffer is full; other errors throw.
bool send_from_bridge(const Socket& bridge, const void* data, std::size_t size, const Address& peer,
                      const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index) {
    WSABUF bytes{static_cast<ULONG>(io_length(size)), static_cast<char*>(const_cast<void*>(data))};
    PacketInfoControl control{};
    WSAMSG message{};
    message.name = static_cast<sockaddr*>(const_cast<void*>(peer.data()));
    message.namelen = static_cast<int>(peer.size());
    message.lpBuffers = &bytes;
    message.dwBufferCount = 1;
    message.Control.buf = control.room;
    message.Control.len = sizeof control.room;
    // The only header sits at the start of room, which control{} zeroed, so its padding goes out
    // as zeros.
    WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message);
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
    IN6_PKTINFO info{};
    std::memcpy(&info.ipi6_addr, local.data(), local.size());
    info.ipi6_ifindex = interface_index;
    std::memcpy(WSA_CMSG_DATA(item), &info, sizeof info);
    DWORD sent = 0;
    if (::WSASendMsg(handle_of(bridge), &message, 0, &sent, nullptr, nullptr) == 0) return true;
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return false;
    throw SystemError("WSASendMsg udp bridge to " + peer.text(), code);
}

// Binds a client UDP port of either family, IPv6-only for IPv6, without PKTINFO, and turns
// SIO_UDP_CONNRESET off as the bridge does.
Socket open_datagram_port(Family family, const std::string& address, int port) {
    std::string where = address_text(family, address, port);
    Socket socket = new_datagram_socket(family);
    if (family == Family::ipv6) set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    ask_for_buffers(socket, bridge_socket_buffer);
    // Else a reply to a local peer that has gone fails the next receive (WSAECONNRESET).
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(handle_of(socket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    Address local = address_in_context("bind udp " + where, family, address, port);
    if (::bind(handle_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<int>(local.size())) != 0) {
        throw last_error("bind udp " + where);
    }
    return socket;
}

bool send_datagram_to(const Socket& socket, const void* data, std::size_t size, const Address& peer) {
    return send_datagram_now(socket, data, size, peer).has_value();
}

// Connects a UDP socket to target so send and recv take no address, binding it to source first
// when one is given. A failed bind throws SourceBindError with the source text up to its last ':',
// or the whole text when it has no ':'.
Socket open_datagram_flow(const Address& target, const Address* source) {
    Socket flow = new_datagram_socket(target.family());
    std::string where = "udp flow to " + target.text();
    // An IPv6 flow never reaches IPv4 through a mapped address.
    if (target.family() == Family::ipv6)
        set_int_option(flow, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    ask_for_buffers(flow, flow_socket_buffer);
    if (source &&
        ::bind(handle_of(flow), static_cast<const sockaddr*>(source->data()), static_cast<int>(source->size())) != 0) {
        // The code is read before text() and the string building can make other calls.
        int code = ::WSAGetLastError();
        std::string address = source->text();
        throw SourceBindError(where + ": bind " + address, code, address.substr(0, address.rfind(':')));
    }
    if (::connect(handle_of(flow), static_cast<const sockaddr*>(target.data()), static_cast<int>(target.size())) != 0) {
        throw last_error("connect " + where);
    }
    return flow;
}

// On a UDP socket WSAECONNRESET is the ICMP "port unreachable" of an earlier send: what
// POSIX calls a refused connection.
SystemError flow_failure(const char* context, int code) {
    return SystemError(context, code == WSAECONNRESET ? WSAECONNREFUSED : code);
}

// Reads one datagram from the connected flow without waiting. Returns nullopt when none is queued;
// a WSAEMSGSIZE result comes back as size bytes marked truncated.
std::optional<FlowDatagram> receive_on_flow(const Socket& flow, void* buffer, std::size_t size) {
    int got = ::recv(handle_of(flow), static_cast<char*>(buffer), io_length(size), 0);
    // A successful recv returned the whole datagram, so truncated is false.
    if (got != SOCKET_ERROR) return FlowDatagram{static_cast<std::size_t>(got), false};
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    if (code == WSAEMSGSIZE) return FlowDatagram{size, true};
    throw flow_failure("recv udp flow", code);
}

void bind_socket(const Socket& socket, const Address& local, const std::string& where) {
    if (::bind(handle_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<int>(local.size())) != 0) {
        throw last_error(where);
    }
}

// Reads one datagram and its sender. sender_length is reset first because recvfrom reads it as the
// room and writes back the length used.
std::optional<std::size_t> receive_datagram_now(const Socket& socket, void* data, std::size_t size,
                                                sockaddr_storage& sender, address_length& sender_length) {
    sender_length = sizeof sender;
    int got = ::recvfrom(handle_of(socket), static_cast<char*>(data), io_length(size), 0,
                         reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    // A datagram longer than the buffer: its first bytes are there.
    if (code == WSAEMSGSIZE) return size;
    throw SystemError("recvfrom", code);
}

// Returns the bytes sendto took, or nullopt when the send buffer is full.
std::optional<std::size_t> send_datagram_now(const Socket& socket, const void* data, std::size_t size,
                                             const Address& target) {
    int sent = ::sendto(handle_of(socket), static_cast<const char*>(data), io_length(size), 0,
                        static_cast<const sockaddr*>(target.data()), static_cast<int>(target.size()));
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    throw SystemError("sendto " + target.text(), code);
}

// Connected send: true when it went, false when the buffer is full, and WSAECONNRESET throws as
// WSAECONNREFUSED.
bool send_on_flow(const Socket& flow, const void* data, std::size_t size) {
    int sent = ::send(handle_of(flow), static_cast<const char*>(data), io_length(size), 0);
    if (sent != SOCKET_ERROR) return true;
    int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return false;
    throw flow_failure("send udp flow", code);
}

// --- Batches: Winsock has no call for many datagrams, so a batch is one datagram a
// receive, and a send of many is one call each.

struct DatagramBatch::Records {};

// Records is empty here, and only the first slot of bytes_ is ever filled, since each receive
// takes one datagram.
DatagramBatch::DatagramBatch(std::size_t slots, std::size_t largest)
    : slots_(slots),
      largest_(largest),
      bytes_(new unsigned char[slots * largest]),
      facts_(slots),
      records_(std::make_unique<Records>()) {}

DatagramBatch::~DatagramBatch() = default;

struct DatagramBatchAccess {
    // One datagram into the first slot, by `receive_one` (the one-datagram call).
    template <typename ReceiveOne>
    static std::size_t receive(DatagramBatch& batch, ReceiveOne receive_one) {
        // The batch is set empty and drained before the call, so a would-block or a throw leaves
        // nothing counted.
        batch.size_ = 0;
        batch.drained_ = true;
        if (batch.slots_ == 0) return 0;
        std::optional<BridgeDatagram> got = receive_one(batch.bytes_.get(), batch.largest_);
        if (!got) return 0;
        batch.facts_[0] = *got;
        batch.size_ = 1;
        // One datagram says nothing of what is still queued, so the batch is marked not drained
        // and the caller may ask again.
        batch.drained_ = false;
        return 1;
    }
};

std::size_t receive_on_bridge(const Socket& bridge, DatagramBatch& batch) {
    return DatagramBatchAccess::receive(
        batch, [&](unsigned char* buffer, std::size_t size) { return receive_on_bridge(bridge, buffer, size); });
}

std::size_t receive_on_flow(const Socket& flow, DatagramBatch& batch) {
    return DatagramBatchAccess::receive(batch, [&](unsigned char* buffer, std::size_t size) {
        // Flow facts keep the default peer and local address; only size and truncation are copied.
        std::optional<BridgeDatagram> facts;
        if (std::optional<FlowDatagram> got = receive_on_flow(flow, buffer, size)) {
            facts.emplace();
            facts->size = got->size;
            facts->truncated = got->truncated;
        }
        return facts;
    });
}

namespace {

// Sends one datagram after another by `send_one` until one has no room or fails; a
// failure of the first is thrown.
template <typename SendOne>
std::size_t send_each(std::span<const OutgoingDatagram> datagrams, SendOne send_one) {
    // Stops at the first datagram with no room and returns the count sent. A SystemError after at
    // least one went ends the send the same way, leaving the rest to the caller; a SystemError on
    // the first datagram is rethrown. With 10 datagrams where the fourth fails, it returns 3.
    std::size_t sent = 0;
    for (const OutgoingDatagram& datagram : datagrams) {
        try {
            if (!send_one(datagram)) return sent;
        } catch (const SystemError&) {
            if (sent == 0) throw;
            return sent;
        }
        ++sent;
    }
    return sent;
}

}  // namespace

std::size_t send_on_flow(const Socket& flow, std::span<const OutgoingDatagram> datagrams) {
    return send_each(
        datagrams, [&](const OutgoingDatagram& datagram) { return send_on_flow(flow, datagram.data, datagram.size); });
}

std::size_t send_from_bridge(const Socket& bridge, std::span<const OutgoingDatagram> datagrams, const Address& peer,
                             const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index) {
    return send_each(datagrams, [&](const OutgoingDatagram& datagram) {
        return send_from_bridge(bridge, datagram.data, datagram.size, peer, local, interface_index);
    });
}

std::size_t send_datagrams_to(const Socket& socket, std::span<const OutgoingDatagram> datagrams, const Address& peer) {
    return send_each(datagrams, [&](const OutgoingDatagram& datagram) {
        // send_datagram_to gives false on a would-block, which stops send_each.
        return send_datagram_to(socket, datagram.data, datagram.size, peer);
    });
}

}  // namespace tarvex::net
