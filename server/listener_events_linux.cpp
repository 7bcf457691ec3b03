// Linux: the kernel reports every TCP socket it destroys to the members of a
// socket-diagnostics multicast group, within a tenth of a millisecond. A busy host ends
// thousands of connections a second, so a socket filter drops in the kernel every report
// that cannot be the end of a bridged service's IPv4 listener; what passes is confirmed
// by the listener's cookie from the last listing.

#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "common/os/interrupt_posix.h"
#include "server/listener_events.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

namespace {

// Where the filter reads a report: one netlink header, then the inet_diag_msg.
constexpr __u32 family_offset = NLMSG_HDRLEN + offsetof(inet_diag_msg, idiag_family);
constexpr __u32 source_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport);
constexpr __u32 destination_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_dport);

// Two instructions per port beside nine others stay within the kernel's 4,096. Beyond
// that the filter passes every IPv4 report with destination port 0 and the cookies sort.
constexpr std::size_t most_filtered_ports = 2000;

#ifdef TARVEX_BENCH_KEEP_EVERY_REPORT
// The benchmark's measure of what the filter saves (bench/CMakeLists.txt): every report
// reaches the cookies.
constexpr bool keep_every_report = true;
#else
constexpr bool keep_every_report = false;
#endif

constexpr __u32 keep_report = 0xFFFFFFFF;
constexpr __u32 drop_report = 0;

sock_filter statement(__u16 code, __u32 value) {
    return BPF_STMT(code, value);
}
sock_filter jump_if_equal(__u32 value, __u8 if_equal, __u8 otherwise) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_equal, otherwise);
}

// Keeps a report only when it is of an IPv4 socket with destination port 0 (a listener;
// also a connection ended by an abort) whose port is one of `ports`. Every jump is short,
// so the program has no limit but its length. Ports loaded with BPF_H read in network
// order, which is how the report holds them.
std::vector<sock_filter> listener_filter(const std::vector<int>& ports) {
    if (keep_every_report) return {statement(BPF_RET | BPF_K, keep_report)};
    std::vector<sock_filter> program{
        statement(BPF_LD | BPF_B | BPF_ABS, family_offset),
        jump_if_equal(AF_INET, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
        statement(BPF_LD | BPF_H | BPF_ABS, destination_port_offset),
        jump_if_equal(0, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
    };
    if (ports.size() > most_filtered_ports) {
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
        return program;
    }
    program.push_back(statement(BPF_LD | BPF_H | BPF_ABS, source_port_offset));
    for (int port : ports) {
        program.push_back(jump_if_equal(static_cast<__u32>(port), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
    }
    program.push_back(statement(BPF_RET | BPF_K, drop_report));
    return program;
}

class DestroyGroupEvents final : public ListenerEvents {
   public:
    DestroyGroupEvents() {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
        if (fd < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
        socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
        // Nothing is followed yet: the filter is in place before the first report can come.
        attach(listener_filter({}));
        // The kernel sends its reports from port id 0 and skips the member with that id,
        // which an unbound socket has: bound, it gets one of its own.
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
            throw SystemError("bind NETLINK_SOCK_DIAG", errno);
        // An IPv4 listener's end is reported to the IPv4 group alone. The IPv6 group is
        // left out: its members make the kernel build a report for every IPv6 socket the
        // host destroys, and none of them can end a bridge.
        int group = SKNLGRP_INET_TCP_DESTROY;
        if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            throw SystemError("join SKNLGRP_INET_TCP_DESTROY", errno);
        }
    }

    const net::Socket& socket() const override { return socket_; }

    void follow(const std::vector<int>& ports, const std::vector<std::uint64_t>& cookies) override {
        cookies_ = cookies;
        std::sort(cookies_.begin(), cookies_.end());
        if (ports != ports_) attach(listener_filter(ports));
        ports_ = ports;
    }

    bool drain() override {
        bool ended = false;
        // A bounded number of reads: a flood waits for the next pass rather than holding this one.
        for (int read = 0; read < 64; ++read) {
            ssize_t got = sys::resume_interrupted([&] { return ::recv(fd(), buffer_, sizeof buffer_, MSG_DONTWAIT); });
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return ended;
                // The kernel had no room for a report, so one may be lost.
                if (errno == ENOBUFS) {
                    ended = true;
                    continue;
                }
                throw SystemError("recv sock_diag destroy report", errno);
            }
            std::optional<DestroyedSocket> report = parse_destroy_notification(buffer_, static_cast<std::size_t>(got));
            if (report && is_followed(*report)) ended = true;
        }
        return ended;
    }

   private:
    int fd() const { return static_cast<int>(socket_.native()); }

    void attach(std::vector<sock_filter> program) {
        sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        if (::setsockopt(fd(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
            throw SystemError("attach sock_diag destroy filter", errno);
        }
    }

    // A connection ended by an abort passes the filter too; only its cookie tells.
    bool is_followed(const DestroyedSocket& report) const {
        return report.family == AF_INET && report.destination_port == 0 &&
               std::binary_search(cookies_.begin(), cookies_.end(), report.cookie);
    }

    net::Socket socket_;
    std::vector<int> ports_;
    std::vector<std::uint64_t> cookies_;
    // One report is an inet_diag_msg with its attributes (tcp_info among them), a few
    // hundred bytes; a longer one would be cut short after the part that is read.
    unsigned char buffer_[8192];
};

}  // namespace

std::unique_ptr<ListenerEvents> system_listener_events() {
    try {
        return std::make_unique<DestroyGroupEvents>();
    } catch (const SystemError& failure) {
        log::info(
            log::fill("no word from the kernel when a listener ends (%s: errno %s) - bridges follow their "
                      "services by scans alone",
                      {failure.what(), std::to_string(failure.system_error())}));
        return nullptr;
    }
}

}  // namespace tarvex
