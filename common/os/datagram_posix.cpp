// POSIX: the UDP sockets of both programs - the server's IPv6 bridges (the address each
// datagram went to, IPV6_PKTINFO, and replies sent from it), its flows, the client's
// local port - and their batches, recvmmsg and sendmmsg where Linux has them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Opens and drives non-blocking, close-on-exec UDP sockets of three kinds: IPv6 bridges, flows
// connected to one target, and ports addressed per datagram. A bridge records for each datagram
// the local address and interface it arrived on (IPV6_PKTINFO) and replies from that address.
// Every call resumes after EINTR through resume_interrupted. An empty queue or a full send buffer
// yields nullopt, false or 0, and any other error throws SystemError naming the call.
// DatagramBatch holds one buffer area and one set of kernel records per slot, rebuilt for each
// recvmmsg, and send_batch sends in sendmmsg rounds of 64.
Socket new_datagram_socket(Family family) {
    ensure_initialized();
    int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) throw SystemError(family == Family::ipv6 ? "socket udp ipv6" : "socket udp ipv4", errno);
    return Socket(static_cast<Socket::native_type>(fd));
}

namespace {

// The room for one IPV6_PKTINFO message, aligned as the kernel writes it.
union PacketInfoControl {
    // The cmsghdr member gives room cmsghdr's alignment, so CMSG_FIRSTHDR on it yields an aligned
    // header; CMSG_SPACE also counts the padding after one in6_pktinfo.
    cmsghdr header;
    unsigned char room[CMSG_SPACE(sizeof(in6_pktinfo))];
};

// Where a received datagram went: the IPV6_PKTINFO message that came with it.
void read_packet_info(msghdr& message, BridgeDatagram& datagram) {
    // Walks every control message the kernel left. If several IPV6_PKTINFO messages came, the last
    // one wins; if none came, datagram.local and local_interface keep the values they had.
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IPV6 || item->cmsg_type != IPV6_PKTINFO) continue;
        in6_pktinfo info;
        // Copied out rather than cast, so the in6_pktinfo is read without assuming CMSG_DATA is
        // aligned for it.
        std::memcpy(&info, CMSG_DATA(item), sizeof info);
        std::memcpy(datagram.local.data(), &info.ipi6_addr, datagram.local.size());
        datagram.local_interface = info.ipi6_ifindex;
    }
}

// Where a datagram leaves from: `local` on `interface_index`, as IPV6_PKTINFO in `control`.
void write_packet_info(PacketInfoControl& control, const std::array<std::uint8_t, 16>& local,
                       std::uint32_t interface_index) {
    // Zeroes the whole room first: the batch form of send_from_bridge passes an uninitialised
    // control, and the padding after the message would otherwise hold stack bytes.
    control = PacketInfoControl{};
    cmsghdr* item = &control.header;
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, local.data(), local.size());
    // The kernel sends from `local` through this interface; an index of 0 leaves the choice of
    // interface to the kernel.
    info.ipi6_ifindex = interface_index;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
}

// Best effort: a system that gives less than asked still relays, with more loss under
// load. Linux caps the size at its limit without failing.
void ask_for_buffers(const Socket& socket, int bytes) {
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

// Binds an IPv6-only UDP socket to address and port with IPV6_RECVPKTINFO on, so a bridge bound to
// a wildcard address still learns which local address each datagram was sent to. All options are
// set before bind, and any failure throws with `where` in its message.
Socket open_datagram_bridge(const std::string& address, int port) {
    std::string where = address_text(Family::ipv6, address, port);
    Socket bridge = new_datagram_socket(Family::ipv6);
    // No SO_REUSEADDR: on UDP it would let the bridge share a port another socket holds.
    set_int_option(bridge, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    // Without this option no IPV6_PKTINFO message arrives, and each datagram's local address stays
    // as it was.
    set_int_option(bridge, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "setsockopt IPV6_RECVPKTINFO " + where);
    ask_for_buffers(bridge, bridge_socket_buffer);
    Address local = address_in_context("bind udp " + where, Family::ipv6, address, port);
    if (::bind(fd_of(bridge), static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) != 0) {
        throw SystemError("bind udp " + where, errno);
    }
    return bridge;
}

// Reads one datagram without waiting and returns nullopt when none is queued. A datagram longer
// than size leaves its first size bytes with truncated set: 1500 bytes into a 1024-byte buffer
// give size 1024 and truncated true.
std::optional<BridgeDatagram> receive_on_bridge(const Socket& bridge, void* buffer, std::size_t size) {
    sockaddr_storage peer{};
    iovec bytes{buffer, size};
    PacketInfoControl control{};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    // The kernel shrinks msg_controllen to the bytes it wrote, which bounds the walk in
    // read_packet_info.
    message.msg_controllen = sizeof control.room;
    ssize_t got = resume_interrupted([&] { return ::recvmsg(fd_of(bridge), &message, 0); });
    if (got < 0) {
        if (would_block(errno)) return std::nullopt;
        throw SystemError("recvmsg udp bridge", errno);
    }
    BridgeDatagram datagram;
    datagram.size = static_cast<std::size_t>(got);
    // MSG_TRUNC in msg_flags marks a datagram cut to fit the buffer; got is then the bytes kept,
    // not the datagram's length.
    datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    datagram.peer = AddressAccess::from_storage(peer, message.msg_namelen);
    read_packet_info(message, datagram);
    return datagram;
}

// Sends one datagram to peer with `local` on interface_index as its source, such as the facts a
// received BridgeDatagram carries, so the reply leaves from the address the peer wrote to. Returns
// true when it went and false when the send buffer is full; other errors throw.
bool send_from_bridge(const Socket& bridge, const void* data, std::size_t size, const Address& peer,
                      const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index) {
    iovec bytes{const_cast<void*>(data), size};
    PacketInfoControl control{};
    msghdr message{};
    message.msg_name = const_cast<void*>(peer.data());
    message.msg_namelen = static_cast<socklen_t>(peer.size());
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    message.msg_controllen = sizeof control.room;
    write_packet_info(control, local, interface_index);
    ssize_t sent = resume_interrupted([&] { return ::sendmsg(fd_of(bridge), &message, MSG_NOSIGNAL); });
    if (sent >= 0) return true;
    if (would_block(errno)) return false;
    throw SystemError("sendmsg udp bridge to " + peer.text(), errno);
}

// Binds a UDP socket of either family, IPv6-only for IPv6, with the bridge's buffer size but no
// IPV6_PKTINFO: its peers are known only through recvfrom.
Socket open_datagram_port(Family family, const std::string& address, int port) {
    std::string where = address_text(family, address, port);
    Socket socket = new_datagram_socket(family);
    if (family == Family::ipv6) set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    ask_for_buffers(socket, bridge_socket_buffer);
    Address local = address_in_context("bind udp " + where, family, address, port);
    if (::bind(fd_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) != 0) {
        throw SystemError("bind udp " + where, errno);
    }
    return socket;
}

bool send_datagram_to(const Socket& socket, const void* data, std::size_t size, const Address& peer) {
    return send_datagram_now(socket, data, size, peer).has_value();
}

// Connects a UDP socket to target, so send and recv take no address and the kernel passes up only
// datagrams from target. With a source, it binds first so that connect does not pick a source
// itself. A failed bind throws SourceBindError with the source text up to its last ':', which
// drops a trailing port, or the whole text when it has no ':'.
Socket open_datagram_flow(const Address& target, const Address* source) {
    Socket flow = new_datagram_socket(target.family());
    std::string where = "udp flow to " + target.text();
    // An IPv6 flow never reaches IPv4 through a mapped address.
    if (target.family() == Family::ipv6)
        set_int_option(flow, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY " + where);
    ask_for_buffers(flow, flow_socket_buffer);
    if (source && ::bind(fd_of(flow), static_cast<const sockaddr*>(source->data()),
                         static_cast<socklen_t>(source->size())) != 0) {
        // errno is saved at once, before text() and the string building below can change it.
        int error_number = errno;
        std::string address = source->text();
        throw SourceBindError(where + ": bind " + address, error_number, address.substr(0, address.rfind(':')));
    }
    if (::connect(fd_of(flow), static_cast<const sockaddr*>(target.data()), static_cast<socklen_t>(target.size())) !=
        0) {
        throw SystemError("connect " + where, errno);
    }
    return flow;
}

// Reads one datagram from the connected flow without waiting, with no sender asked for; nullopt
// when none is queued, and truncation shows as in receive_on_bridge.
std::optional<FlowDatagram> receive_on_flow(const Socket& flow, void* buffer, std::size_t size) {
    iovec bytes{buffer, size};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    ssize_t got = resume_interrupted([&] { return ::recvmsg(fd_of(flow), &message, 0); });
    if (got < 0) {
        if (would_block(errno)) return std::nullopt;
        throw SystemError("recv udp flow", errno);
    }
    return FlowDatagram{static_cast<std::size_t>(got), (message.msg_flags & MSG_TRUNC) != 0};
}

void bind_socket(const Socket& socket, const Address& local, const std::string& where) {
    if (::bind(fd_of(socket), static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) != 0) {
        throw SystemError(where, errno);
    }
}

// Reads one datagram and its sender without waiting, returning nullopt when none is queued.
// sender_length is reset on every call because recvfrom reads it as the room and writes back the
// length used. A longer datagram yields size with no sign of truncation.
std::optional<std::size_t> receive_datagram_now(const Socket& socket, void* data, std::size_t size,
                                                sockaddr_storage& sender, address_length& sender_length) {
    sender_length = sizeof sender;
    ssize_t got = resume_interrupted(
        [&] { return ::recvfrom(fd_of(socket), data, size, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length); });
    if (got >= 0) return static_cast<std::size_t>(got);
    if (would_block(errno)) return std::nullopt;
    throw SystemError("recvfrom", errno);
}

// Returns the bytes the call took, or nullopt when the send buffer is full; other errors throw
// with target's text.
std::optional<std::size_t> send_datagram_now(const Socket& socket, const void* data, std::size_t size,
                                             const Address& target) {
    ssize_t sent = resume_interrupted([&] {
        return ::sendto(fd_of(socket), data, size, MSG_NOSIGNAL, static_cast<const sockaddr*>(target.data()),
                        static_cast<socklen_t>(target.size()));
    });
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (would_block(errno)) return std::nullopt;
    throw SystemError("sendto " + target.text(), errno);
}

bool send_on_flow(const Socket& flow, const void* data, std::size_t size) {
    ssize_t sent = resume_interrupted([&] { return ::send(fd_of(flow), data, size, MSG_NOSIGNAL); });
    if (sent >= 0) return true;
    if (would_block(errno)) return false;
    throw SystemError("send udp flow", errno);
}

// --- Batches: one recvmmsg or sendmmsg for many datagrams.

struct DatagramBatch::Records {
    // Each vector gets one entry per slot, once: messages point into bytes, peers and controls by
    // address, so none may grow or move.
    explicit Records(std::size_t slots) : messages(slots), bytes(slots), peers(slots), controls(slots) {}
    std::vector<mmsghdr> messages;
    std::vector<iovec> bytes;
    std::vector<sockaddr_storage> peers;
    std::vector<PacketInfoControl> controls;
};

// bytes_ is one block of slots * largest bytes, with slot i at i * largest: 32 slots of 2048 give
// 65536 bytes, with slot 3 at 6144.
DatagramBatch::DatagramBatch(std::size_t slots, std::size_t largest)
    : slots_(slots),
      largest_(largest),
      bytes_(new unsigned char[slots * largest]),
      facts_(slots),
      records_(std::make_unique<Records>(slots)) {}

DatagramBatch::~DatagramBatch() = default;

struct DatagramBatchAccess {
    // One recvmmsg into every slot; with the sender and the address it was sent to when
    // `addressed` (a bridge), the bytes alone for a flow.
    static std::size_t receive(const Socket& socket, DatagramBatch& batch, bool addressed, const char* context) {
        // Every header is rebuilt on each call, since the last recvmmsg rewrote msg_namelen,
        // msg_controllen and msg_flags in it.
        DatagramBatch::Records& records = *batch.records_;
        for (std::size_t slot = 0; slot < batch.slots_; ++slot) {
            records.bytes[slot] = {batch.bytes_.get() + slot * batch.largest_, batch.largest_};
            msghdr& message = records.messages[slot].msg_hdr;
            message = msghdr{};
            message.msg_iov = &records.bytes[slot];
            message.msg_iovlen = 1;
            if (addressed) {
                message.msg_name = &records.peers[slot];
                message.msg_namelen = sizeof records.peers[slot];
                message.msg_control = records.controls[slot].room;
                message.msg_controllen = sizeof records.controls[slot].room;
            }
        }
        // The batch is set empty and drained before the call, so a would-block or a throw leaves
        // no stale datagrams counted.
        batch.size_ = 0;
        batch.drained_ = true;
        int got = resume_interrupted([&] {
            // MSG_DONTWAIT with no timeout takes whatever is queued, up to slots_, and returns
            // once the queue runs out.
            return ::recvmmsg(fd_of(socket), records.messages.data(), static_cast<unsigned>(batch.slots_), MSG_DONTWAIT,
                              nullptr);
        });
        if (got < 0) {
            if (would_block(errno)) return 0;
            throw SystemError(context, errno);
        }
        for (std::size_t slot = 0; slot < static_cast<std::size_t>(got); ++slot) {
            mmsghdr& received = records.messages[slot];
            BridgeDatagram& facts = batch.facts_[slot];
            facts = BridgeDatagram{};
            facts.size = received.msg_len;
            facts.truncated = (received.msg_hdr.msg_flags & MSG_TRUNC) != 0;
            if (addressed) {
                facts.peer = AddressAccess::from_storage(records.peers[slot], received.msg_hdr.msg_namelen);
                read_packet_info(received.msg_hdr, facts);
            }
        }
        batch.size_ = static_cast<std::size_t>(got);
        // A batch with empty slots means the queue ran dry, while a full one may leave more
        // waiting: 32 of 32 slots give drained_ false, and 5 of 32 give true.
        batch.drained_ = batch.size_ < batch.slots_;
        return batch.size_;
    }
};

namespace {

// sendmmsg in rounds of this many: the records live on the stack.
constexpr std::size_t sent_at_once = 64;

// Sends `datagrams` to `peer` (none: the socket's connected peer), from the address in
// `control` when given, as sendmmsg allows: the count that went; a failure of the first
// is thrown with the context `describe` gives.
template <typename Describe>
std::size_t send_batch(const Socket& socket, std::span<const OutgoingDatagram> datagrams, const Address* peer,
                       PacketInfoControl* control, Describe describe) {
    std::array<mmsghdr, sent_at_once> messages;
    std::array<iovec, sent_at_once> bytes;
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        // Rounds hold at most 64 datagrams: 150 datagrams go as 64, 64 and 22.
        std::size_t count = std::min(sent_at_once, datagrams.size() - sent);
        for (std::size_t index = 0; index < count; ++index) {
            const OutgoingDatagram& datagram = datagrams[sent + index];
            bytes[index] = {const_cast<void*>(datagram.data), datagram.size};
            msghdr& message = messages[index].msg_hdr;
            message = msghdr{};
            message.msg_iov = &bytes[index];
            message.msg_iovlen = 1;
            if (peer) {
                message.msg_name = const_cast<void*>(peer->data());
                message.msg_namelen = static_cast<socklen_t>(peer->size());
            }
            if (control) {
                message.msg_control = control->room;
                message.msg_controllen = sizeof control->room;
            }
        }
        int went = resume_interrupted(
            [&] { return ::sendmmsg(fd_of(socket), messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL); });
        if (went < 0) {
            // An error after earlier rounds went, or a full buffer, ends the send with the count
            // so far, leaving the rest for the caller. Only another failure before anything went
            // throws, with describe() as its context.
            if (sent > 0 || would_block(errno)) return sent;
            throw SystemError(describe(), errno);
        }
        sent += static_cast<std::size_t>(went);
        // A short round means the next datagram met a full buffer or an error, so the rest are not
        // tried.
        if (static_cast<std::size_t>(went) < count) return sent;
    }
    return sent;
}

}  // namespace

std::size_t receive_on_bridge(const Socket& bridge, DatagramBatch& batch) {
    return DatagramBatchAccess::receive(bridge, batch, true, "recvmmsg udp bridge");
}

std::size_t receive_on_flow(const Socket& flow, DatagramBatch& batch) {
    return DatagramBatchAccess::receive(flow, batch, false, "recvmmsg udp flow");
}

std::size_t send_on_flow(const Socket& flow, std::span<const OutgoingDatagram> datagrams) {
    return send_batch(flow, datagrams, nullptr, nullptr, [] { return std::string("sendmmsg udp flow"); });
}

std::size_t send_from_bridge(const Socket& bridge, std::span<const OutgoingDatagram> datagrams, const Address& peer,
                             const std::array<std::uint8_t, 16>& local, std::uint32_t interface_index) {
    // Filled once by write_packet_info, which zeroes it first, and shared by every message of
    // every round.
    PacketInfoControl control;
    write_packet_info(control, local, interface_index);
    return send_batch(bridge, datagrams, &peer, &control, [&] { return "sendmmsg udp bridge to " + peer.text(); });
}

std::size_t send_datagrams_to(const Socket& socket, std::span<const OutgoingDatagram> datagrams, const Address& peer) {
    return send_batch(socket, datagrams, &peer, nullptr, [&] { return "sendmmsg to " + peer.text(); });
}

}  // namespace tarvex::net
