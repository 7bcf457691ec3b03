// Linux: the kernel's socket-diagnostics requests and replies. The readers take bytes
// alone (a reply, a destroy report), so that they are tested and fuzzed on any bytes;
// the requests go over a NETLINK_SOCK_DIAG socket that their caller owns.

#include "server/sock_diag_linux.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/error.h"
#include "common/os/interrupt_posix.h"

namespace tarvex {

namespace {

// The kernel gives the loopback device this index in every network namespace.
constexpr __u32 loopback_device_index = 1;

// A listener bound to a device (SO_BINDTODEVICE) takes only what arrives on that device,
// and connections to 127.0.0.1 arrive on loopback. One bound to loopback serves this host
// only, and on its address it takes precedence over an unbound one.
LocalReach reach_of(const inet_diag_msg& record) {
    if (record.idiag_family != AF_INET) return LocalReach::no_listener;
    __u32 device = record.id.idiag_if;
    if (device != 0 && device != loopback_device_index) return LocalReach::no_listener;
    __u32 address = ntohl(record.id.idiag_src[0]);
    if (address == INADDR_LOOPBACK) return LocalReach::loopback_listener;
    if (address != INADDR_ANY) return LocalReach::no_listener;
    return device == loopback_device_index ? LocalReach::loopback_listener : LocalReach::wildcard_listener;
}

// The kernel sends a negative errno; INT_MIN cannot be negated and is no errno.
int errno_of(int negative) {
    return negative == INT_MIN ? EPROTO : -negative;
}

std::uint64_t cookie_of(const inet_diag_msg& record) {
    return static_cast<std::uint64_t>(record.id.idiag_cookie[1]) << 32 | record.id.idiag_cookie[0];
}

// The kernel's answer when no socket matches an exact request: an error message of ENOENT.
bool is_no_such_socket(const unsigned char* data, std::size_t length) {
    if (length < NLMSG_HDRLEN + sizeof(nlmsgerr)) return false;
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_type != NLMSG_ERROR) return false;
    nlmsgerr error;
    std::memcpy(&error, data + NLMSG_HDRLEN, sizeof error);
    return error.error == -ENOENT;
}

// A sock_diag request of `flags` for sockets of `family`; the caller says which.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagRequest diag_request(std::uint16_t flags, int family) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(family);
    return message;
}

void send_to_kernel(int netlink_fd, const DiagRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sys::resume_interrupted([&] {
        return ::sendto(netlink_fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    });
    if (sent < 0) throw SystemError("send sock_diag request", errno);
}

}  // namespace

void dump_services(int netlink_fd, int family, DiagProtocol protocol, std::vector<unsigned char>& buffer,
                   std::vector<DiagListener>& into) {
    DiagRequest message = diag_request(NLM_F_REQUEST | NLM_F_DUMP, family);
    // A UDP socket that is not connected is in the close state to the kernel.
    bool udp = protocol == DiagProtocol::udp;
    message.request.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    message.request.idiag_states = udp ? 1U << TCP_CLOSE : 1U << TCP_LISTEN;
    send_to_kernel(netlink_fd, message);
    for (;;) {
        ssize_t got = sys::resume_interrupted([&] { return ::recv(netlink_fd, buffer.data(), buffer.size(), 0); });
        if (got < 0) throw SystemError("recv sock_diag reply", errno);
        if (parse_sock_diag_reply(buffer.data(), static_cast<std::size_t>(got), into, protocol) ==
            DiagReplyStatus::done) {
            return;
        }
        if (got == 0) throw ParseError("sock_diag dump ended without NLMSG_DONE");
    }
}

// One exact request rather than a dump: the kernel looks up the socket that a packet to
// 127.0.0.1:port arriving on loopback would reach, as it does for a SYN, instead of
// walking every bucket of its listener table (a few hundred microseconds however few
// listeners there are).
bool reaches_ipv4_listener(int netlink_fd, int port) {
    DiagRequest message = diag_request(NLM_F_REQUEST, AF_INET);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_LISTEN;
    message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_if = loopback_device_index;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    send_to_kernel(netlink_fd, message);
    unsigned char buffer[4096];
    ssize_t got = sys::resume_interrupted([&] { return ::recv(netlink_fd, buffer, sizeof buffer, 0); });
    if (got < 0) throw SystemError("recv sock_diag reply", errno);
    if (is_no_such_socket(buffer, static_cast<std::size_t>(got))) return false;  // the usual answer, not thrown
    std::vector<DiagListener> found;
    parse_sock_diag_reply(buffer, static_cast<std::size_t>(got), found);
    // A dual-stack IPv6 listener takes IPv4 too, but then the port needs no bridge.
    return std::any_of(found.begin(), found.end(),
                       [](const DiagListener& listener) { return listener.reach != LocalReach::no_listener; });
}

DiagReplyStatus parse_sock_diag_reply(const unsigned char* data, std::size_t length,
                                      std::vector<DiagListener>& listeners, DiagProtocol protocol) {
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) {
            throw ParseError("sock_diag message does not fit its buffer");
        }
        const unsigned char* payload = data + offset + NLMSG_HDRLEN;
        std::size_t payload_length = header.nlmsg_len >= NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        if (header.nlmsg_type == NLMSG_DONE) {
            // The dump's end carries the dump's result: a negative errno when the kernel
            // ended it early, so what came before is not the whole listing.
            int result = 0;
            if (payload_length >= sizeof result) std::memcpy(&result, payload, sizeof result);
            if (result < 0) throw SystemError("sock_diag dump", errno_of(result));
            return DiagReplyStatus::done;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            if (payload_length >= sizeof error) std::memcpy(&error, payload, sizeof error);
            throw SystemError("sock_diag dump", error.error < 0 ? errno_of(error.error) : EPROTO);
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_length >= sizeof(inet_diag_msg)) {
            inet_diag_msg record;
            std::memcpy(&record, payload, sizeof record);
            bool service = protocol == DiagProtocol::tcp
                               ? record.idiag_state == TCP_LISTEN
                               : record.idiag_state == TCP_CLOSE && record.id.idiag_dport == 0;
            if (service) {
                listeners.push_back(
                    {ntohs(record.id.idiag_sport), reach_of(record), cookie_of(record), record.idiag_inode});
            }
        }
        std::size_t aligned = NLMSG_ALIGN(header.nlmsg_len);
        if (aligned >= length - offset) break;
        offset += aligned;
    }
    return DiagReplyStatus::more;
}

std::optional<DestroyedSocket> parse_destroy_notification(const unsigned char* data, std::size_t length) {
    constexpr std::size_t fixed_part = NLMSG_HDRLEN + sizeof(inet_diag_msg);
    if (length < fixed_part) return std::nullopt;
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    // A datagram cut short by a small buffer keeps its fixed part: that is all that is read.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < fixed_part) return std::nullopt;
    inet_diag_msg record;
    std::memcpy(&record, data + NLMSG_HDRLEN, sizeof record);
    return DestroyedSocket{record.idiag_family, ntohs(record.id.idiag_sport), ntohs(record.id.idiag_dport),
                           cookie_of(record)};
}

}  // namespace tarvex
