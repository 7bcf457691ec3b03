// Linux: the listeners come from the kernel's socket-diagnostics interface, asked for
// TCP sockets in the listen state only, so a scan costs in proportion to the host's
// listeners and not to its connections (netstat and /proc/net/tcp walk them all).

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "common/error.h"
#include "common/interrupt_posix.h"
#include "server/port_scan.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

namespace {

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
    }
    ~NetlinkSocket() { ::close(fd_); }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void request_tcp_listeners(const NetlinkSocket& netlink, int family) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sys::resume_interrupted([&] {
        return ::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    });
    if (sent < 0) throw SystemError("send sock_diag request", errno);
}

std::vector<DiagListener> tcp_listeners(int family) {
    NetlinkSocket netlink;
    request_tcp_listeners(netlink, family);
    std::vector<DiagListener> listeners;
    // Large enough that the kernel never truncates one of its dump messages.
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        ssize_t got = sys::resume_interrupted([&] { return ::recv(netlink.fd(), buffer.data(), buffer.size(), 0); });
        if (got < 0) throw SystemError("recv sock_diag reply", errno);
        if (parse_sock_diag_reply(buffer.data(), static_cast<std::size_t>(got), listeners) == DiagReplyStatus::done) {
            return listeners;
        }
        if (got == 0) throw ParseError("sock_diag dump ended without NLMSG_DONE");
    }
}

}  // namespace

DiagReplyStatus parse_sock_diag_reply(const unsigned char* data, std::size_t length,
                                      std::vector<DiagListener>& listeners) {
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) {
            throw ParseError("sock_diag message does not fit its buffer");
        }
        const unsigned char* payload = data + offset + NLMSG_HDRLEN;
        std::size_t payload_length = header.nlmsg_len >= NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        if (header.nlmsg_type == NLMSG_DONE) return DiagReplyStatus::done;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            if (payload_length >= sizeof error) std::memcpy(&error, payload, sizeof error);
            // The kernel sends a negative errno; any other value (INT_MIN cannot be negated) is no errno.
            bool is_errno = error.error < 0 && error.error != INT_MIN;
            throw SystemError("sock_diag dump", is_errno ? -error.error : EPROTO);
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_length >= sizeof(inet_diag_msg)) {
            inet_diag_msg record;
            std::memcpy(&record, payload, sizeof record);
            if (record.idiag_state == TCP_LISTEN) {
                bool loopback = record.idiag_family == AF_INET &&
                                (ntohl(record.id.idiag_src[0]) >> 24) == 127;
                listeners.push_back({ntohs(record.id.idiag_sport), loopback});
            }
        }
        std::size_t aligned = NLMSG_ALIGN(header.nlmsg_len);
        if (aligned >= length - offset) break;
        offset += aligned;
    }
    return DiagReplyStatus::more;
}

ListeningPorts get_listening_ports() {
    ListeningPorts result;
    // Read the IPv4 table completely before asking for the IPv6 one, as netstat runs do.
    std::set<int> ipv4;
    std::set<int> not_loopback;
    for (const DiagListener& listener : tcp_listeners(AF_INET)) {
        ipv4.insert(listener.port);
        if (!listener.loopback) not_loopback.insert(listener.port);
    }
    std::set<int> ipv6;
    for (const DiagListener& listener : tcp_listeners(AF_INET6)) ipv6.insert(listener.port);
    result.ipv4.assign(ipv4.begin(), ipv4.end());
    result.ipv6.assign(ipv6.begin(), ipv6.end());
    for (int port : ipv4) {
        if (!not_loopback.count(port)) result.ipv4_loopback_only.insert(port);
    }
    return result;
}

}  // namespace tarvex
