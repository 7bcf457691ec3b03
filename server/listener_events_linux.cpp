// Linux: the kernel reports every TCP (and UDP) socket it destroys to the members of a
// socket-diagnostics multicast group, within a tenth of a millisecond. A busy host ends
// thousands of connections a second, so a socket filter drops in the kernel every report
// that cannot be the end of a bridged service's IPv4 listener; what passes is confirmed
// by the listener's cookie from the last listing. The kernel builds each report before
// the filter sees it, for every member, so the server is a member only while it has
// listeners to follow and the host's rate of connections leaves the reports cheaper than
// a listing of the IPv4 listeners every few milliseconds (server/listener_watch.h); else
// such listings tell the same by the cookies they name.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/interrupt_posix.h"
#include "common/os/system.h"
#include "server/listener_events.h"
#include "server/listener_watch.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

namespace {

// Where the filter reads a report: one netlink header, then the inet_diag_msg.
constexpr __u32 family_offset = NLMSG_HDRLEN + offsetof(inet_diag_msg, idiag_family);
constexpr __u32 source_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport);
constexpr __u32 destination_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_dport);

#ifdef TARVEX_BENCH_KEEP_EVERY_REPORT
// The benchmark's measure of what the filter saves (bench/CMakeLists.txt): every report
// reaches the cookies.
constexpr bool keep_every_report = true;
#else
constexpr bool keep_every_report = false;
#endif

constexpr __u32 keep_report = 0xFFFFFFFF;
constexpr __u32 drop_report = 0;

// The kernel takes at most this many classic instructions in one program.
constexpr std::size_t most_instructions = BPF_MAXINSNS;
// A conditional jump reaches at most this far; the tests of one block share the
// block's keep, so a block holds at most this many instruction slots of tests.
constexpr std::size_t block_slots = 255;

// What the kernel charges a filter against net.core.optmem_max: the program it
// translates the classic one into, eight bytes an instruction, and its header. A test
// jump becomes one instruction, a return two, an absolute load about sixteen. The
// figures are taken a little high; an attach the kernel refuses all the same falls back
// to a coarser filter.
constexpr std::size_t charged_bytes_per_instruction = 8;
constexpr std::size_t charged_header_bytes = 256;
constexpr std::size_t translated_per_load = 18;
constexpr std::size_t translated_per_return = 2;
// The kernel's default where the value cannot be read (Debian 12's kernel has it).
constexpr std::size_t default_optmem_max = 20480;

sock_filter statement(__u16 code, __u32 value) {
    return BPF_STMT(code, value);
}
sock_filter jump(__u16 test, __u32 value, __u8 if_true, __u8 otherwise) {
    return BPF_JUMP(BPF_JMP | test | BPF_K, value, if_true, otherwise);
}

// The ports a filter keeps: each range [first, last] of source ports; a single port is
// a range of one. Ascending and apart.
struct PortRange {
    int first;
    int last;
};

// Slots a range's test takes in a block: one jump for one port, two for a range.
std::size_t slots_of(const PortRange& range) {
    return range.first == range.last ? 1 : 2;
}

// The ranges of `ports` (ascending) once every gap of at most `merged_gap` ports
// between neighbours is filled in. A gap of 0 merges only neighbouring ports.
std::vector<PortRange> merged_ranges(const std::vector<int>& ports, int merged_gap) {
    std::vector<PortRange> ranges;
    for (int port : ports) {
        if (!ranges.empty() && port - ranges.back().last - 1 <= merged_gap) {
            ranges.back().last = port;
        } else {
            ranges.push_back({port, port});
        }
    }
    return ranges;
}

// Keeps a report only when it is of an IPv4 socket with destination port 0 (a listener;
// also a connection ended by an abort) whose source port is in one of `ranges`; with
// no ranges given (`every_listener`), every such report. Ports loaded with BPF_H read
// in network order, which is how the report holds them. The tests run in blocks, each
// ending in a keep that its tests jump to, so every jump is short.
std::vector<sock_filter> listener_filter(const std::vector<PortRange>& ranges, bool every_listener) {
    if (keep_every_report) return {statement(BPF_RET | BPF_K, keep_report)};
    std::vector<sock_filter> program{
        statement(BPF_LD | BPF_B | BPF_ABS, family_offset),
        jump(BPF_JEQ, AF_INET, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
        statement(BPF_LD | BPF_H | BPF_ABS, destination_port_offset),
        jump(BPF_JEQ, 0, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
    };
    if (every_listener) {
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
        return program;
    }
    program.push_back(statement(BPF_LD | BPF_H | BPF_ABS, source_port_offset));
    std::size_t next = 0;
    while (next < ranges.size()) {
        std::size_t block_end = next;
        std::size_t slots = 0;
        while (block_end < ranges.size() && slots + slots_of(ranges[block_end]) <= block_slots) {
            slots += slots_of(ranges[block_end++]);
        }
        // The block's keep comes after its last test and a jump over it.
        std::size_t keep_at = slots + 1;
        std::size_t at = 0;
        for (; next < block_end; ++next) {
            const PortRange& range = ranges[next];
            auto first = static_cast<__u32>(range.first);
            if (range.first == range.last) {
                program.push_back(jump(BPF_JEQ, first, static_cast<__u8>(keep_at - at - 1), 0));
                at += 1;
            } else {
                // Above the range: on to the next test; else in it from its first port.
                program.push_back(jump(BPF_JGT, static_cast<__u32>(range.last), 1, 0));
                program.push_back(jump(BPF_JGE, first, static_cast<__u8>(keep_at - at - 2), 0));
                at += 2;
            }
        }
        program.push_back(statement(BPF_JMP | BPF_JA, 1));
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
    }
    program.push_back(statement(BPF_RET | BPF_K, drop_report));
    return program;
}

// What the kernel would charge for `program`, by the figures above.
std::size_t charged_bytes(const std::vector<sock_filter>& program) {
    std::size_t translated = 0;
    for (const sock_filter& instruction : program) {
        if (BPF_CLASS(instruction.code) == BPF_LD) {
            translated += translated_per_load;
        } else if (BPF_CLASS(instruction.code) == BPF_RET) {
            translated += translated_per_return;
        } else {
            translated += 1;
        }
    }
    return charged_header_bytes + translated * charged_bytes_per_instruction;
}

// The room one filter has: while a filter is replaced, the kernel charges the old one
// and the new one together, so each gets half.
bool fits(const std::vector<sock_filter>& program, std::size_t optmem_max) {
    return program.size() <= most_instructions && charged_bytes(program) < optmem_max / 2;
}

// The filters to try for `ports`, finest first: each port on its own where that fits,
// else the ranges of the smallest gaps that fit, else one range over them all, and last
// every listener's end. The cookies sort what a coarse filter lets through.
std::vector<std::vector<sock_filter>> filters_finest_first(const std::vector<int>& ports, std::size_t optmem_max) {
    std::vector<std::vector<sock_filter>> candidates;
    std::vector<sock_filter> exact = listener_filter(merged_ranges(ports, 0), false);
    if (fits(exact, optmem_max) || ports.size() <= 1) {
        candidates.push_back(std::move(exact));
    } else {
        std::vector<int> gaps;
        for (std::size_t i = 1; i < ports.size(); ++i) gaps.push_back(ports[i] - ports[i - 1] - 1);
        std::sort(gaps.begin(), gaps.end());
        gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
        // The smallest gap that, filled in with every smaller one, makes a filter that fits.
        std::size_t low = 0;
        std::size_t high = gaps.size();
        while (low < high) {
            std::size_t middle = (low + high) / 2;
            if (fits(listener_filter(merged_ranges(ports, gaps[middle]), false), optmem_max)) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        if (low < gaps.size()) candidates.push_back(listener_filter(merged_ranges(ports, gaps[low]), false));
        if (low + 1 < gaps.size()) candidates.push_back(listener_filter(merged_ranges(ports, gaps.back()), false));
    }
    candidates.push_back(listener_filter({}, true));
    return candidates;
}

// net.core.optmem_max of this network namespace, in bytes.
std::size_t read_optmem_max() {
    std::ifstream file("/proc/sys/net/core/optmem_max");
    long long value = 0;
    if (file >> value && value > 0) return static_cast<std::size_t>(value);
    return default_optmem_max;
}

// The TCP counters of this network namespace (its /proc/net/snmp), kept open so that a
// reading needs no descriptor of its own: each read from the start gives them as they are
// now.
class TcpCounters {
   public:
    TcpCounters() : fd_(::open("/proc/net/snmp", O_RDONLY | O_CLOEXEC)) {}
    ~TcpCounters() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpCounters(const TcpCounters&) = delete;
    TcpCounters& operator=(const TcpCounters&) = delete;

    // The connections opened so far, or nullopt when they cannot be read: then the watch
    // stays as it is.
    std::optional<std::uint64_t> connections_opened() {
        if (fd_ < 0) return std::nullopt;
        std::string text;
        char block[4096];
        for (;;) {
            auto at = static_cast<off_t>(text.size());
            ssize_t got = sys::resume_interrupted([&] { return ::pread(fd_, block, sizeof block, at); });
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            text.append(block, static_cast<std::size_t>(got));
        }
        return tcp_connections_opened(text);
    }

   private:
    int fd_;
};

// The cookies of this network namespace's IPv4 TCP listeners and UDP service sockets,
// ascending, by a dump of each on a socket kept for it (so that a look needs no
// descriptor of its own): the look that stands in for the notices. Throws SystemError,
// for a reply it cannot read too.
class ListenerListing {
   public:
    ListenerListing() { open(); }

    std::vector<std::uint64_t> cookies() {
        if (!socket_.is_open()) open();
        try {
            return listed_cookies();
        } catch (const ParseError& failure) {
            socket_.close();
            throw SystemError(std::string("read sock_diag listing: ") + failure.what(), EPROTO);
        } catch (...) {
            // The rest of a dump cut short would be read as the next one's start.
            socket_.close();
            throw;
        }
    }

   private:
    void open() {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
        socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
    }

    // The IPv4 TCP listeners and the IPv4 UDP service sockets (not connected): the
    // bridged ports' services of both protocols.
    std::vector<std::uint64_t> listed_cookies() {
        listed_.clear();
        list(DiagProtocol::tcp);
        list(DiagProtocol::udp);
        std::vector<std::uint64_t> cookies;
        cookies.reserve(listed_.size());
        for (const DiagListener& listener : listed_) cookies.push_back(listener.cookie);
        std::sort(cookies.begin(), cookies.end());
        return cookies;
    }

    void list(DiagProtocol services) {
        dump_services(static_cast<int>(socket_.native()), AF_INET, services, buffer_, listed_);
    }

    net::Socket socket_;
    std::vector<DiagListener> listed_;
    // Large enough that the kernel never truncates one of its dump messages.
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
};

class DestroyGroupEvents final : public ListenerEvents {
   public:
    DestroyGroupEvents() {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
        if (fd < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
        socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
        // Nothing is followed yet: the filter is in place before the first report can come.
        if (!attach(listener_filter({}, false))) throw SystemError("attach sock_diag destroy filter", ENOMEM);
        // The kernel sends its reports from port id 0 and skips the member with that id,
        // which an unbound socket has: bound, it gets one of its own.
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
            throw SystemError("bind NETLINK_SOCK_DIAG", errno);
        // Joined once to learn that the kernel allows it; then left until there is
        // something to follow.
        set_member(true);
        set_member(false);
    }

    const net::Socket& socket() const override { return socket_; }

    void follow(const std::vector<int>& ports, const std::vector<std::uint64_t>& cookies) override {
        cookies_ = cookies;
        std::sort(cookies_.begin(), cookies_.end());
        double now = sys::monotonic_seconds();
        // With nothing to follow there is nothing to choose, nor to say.
        if (!ports.empty()) choose_watch(now);
        bool member = !ports.empty() && watch_.watch() == ListenerWatch::notices;
        if (member) fit_filter(ports);
        bool joined = member && !member_;
        set_member(member);
        // What ended while the kernel did not report to this socket is told by the
        // cookies a listing no longer names.
        if (joined && !all_followed_listed()) ended_unheard_ = true;
        plan_looks(now);
    }

    bool look() override {
        double now = sys::monotonic_seconds();
        bool ended = std::exchange(ended_unheard_, false) || !all_followed_listed();
        next_look_ = std::numeric_limits<double>::infinity();
        plan_looks(now);
        return ended;
    }

    double next_look() const override { return ended_unheard_ ? 0 : next_look_; }

    bool drain() override {
        bool ended = std::exchange(ended_unheard_, false);
        return drain_reports() || ended;
    }

    std::vector<std::uint64_t> take_ended() override { return std::exchange(ended_, {}); }

   private:
    // The filter for `ports`, or the one before where the kernel has no room for it.
    void fit_filter(const std::vector<int>& ports) {
        if (ports == ports_ && !refused_) return;
        std::size_t optmem_max = read_optmem_max();
        for (const std::vector<sock_filter>& filter : filters_finest_first(ports, optmem_max)) {
            if (!attach(filter)) continue;
            ports_ = ports;
            if (refused_) log::info("listener notices fit net.core.optmem_max again - every bridge is followed");
            refused_ = false;
            return;
        }
        // The kernel keeps the filter it had, and with it the notices of the ports it
        // covers; the next listing tries again, and the scans follow the rest meanwhile.
        if (!refused_) {
            log::error(
                log::fill("listener notices: net.core.optmem_max (%s bytes) has no room for a filter of %s "
                          "ports - keeping the previous one; the other bridges follow their services by "
                          "scans until it fits",
                          {std::to_string(optmem_max), std::to_string(ports.size())}));
        }
        refused_ = true;
    }

    bool drain_reports() {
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
            if (report && is_followed(*report)) {
                ended = true;
                ended_.push_back(report->cookie);
            }
        }
        return ended;
    }

    int fd() const { return static_cast<int>(socket_.native()); }

    // A member gets every report the kernel builds; one that is not gets none, and costs
    // the host nothing. An IPv4 listener's end is reported to the IPv4 group alone. The
    // IPv6 group is left out: its members make the kernel build a report for every IPv6
    // socket the host destroys, and none of them can end a bridge.
    // A UDP service socket's end comes to the IPv4 UDP group, through the same filter (a
    // service socket has no destination port either) and the same cookies; where the
    // kernel has no such group, the listings and scans tell of it.
    void set_member(bool member) {
        if (member == member_) return;
        int group = SKNLGRP_INET_TCP_DESTROY;
        int option = member ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP;
        if (::setsockopt(fd(), SOL_NETLINK, option, &group, sizeof group) != 0) {
            throw SystemError(member ? "join SKNLGRP_INET_TCP_DESTROY" : "leave SKNLGRP_INET_TCP_DESTROY", errno);
        }
        int udp_group = SKNLGRP_INET_UDP_DESTROY;
        ::setsockopt(fd(), SOL_NETLINK, option, &udp_group, sizeof udp_group);
        member_ = member;
    }

    // The host's rate of connections, read at most every ListenerWatchChoice's shortest
    // sample, moves the watch; each change is one record.
    void choose_watch(double now) {
        if (now - counters_read_at_ < ListenerWatchChoice::shortest_sample_seconds) return;
        counters_read_at_ = now;
        std::optional<std::uint64_t> opened = counters_.connections_opened();
        if (!opened) return;
        std::size_t listeners = std::max(listed_count_, cookies_.size());
        if (!watch_.sample(now, *opened, listeners)) return;
        std::string rate = std::to_string(static_cast<long long>(watch_.opened_per_second()));
        if (watch_.watch() == ListenerWatch::listings) {
            log::info(log::fill(
                "listener notices: the host opens %s TCP connections a second - listing the "
                "bridged ports' listeners every %s ms instead, which costs it less",
                {rate, std::to_string(static_cast<int>(ListenerWatchChoice::listing_period_seconds * 1000 + 0.5))}));
        } else {
            log::info(
                log::fill("listener notices: the host opens %s TCP connections a second - following the "
                          "bridged ports' listeners by the kernel's notices again",
                          {rate}));
        }
    }

    // Looks come a listing period apart while the listings stand in for the notices and
    // there is a listener to follow.
    void plan_looks(double now) {
        if (member_ || cookies_.empty() || watch_.watch() != ListenerWatch::listings) {
            next_look_ = std::numeric_limits<double>::infinity();
        } else if (next_look_ == std::numeric_limits<double>::infinity()) {
            next_look_ = now + ListenerWatchChoice::listing_period_seconds;
        }
    }

    // Whether a listing now names every followed listener. Throws SystemError.
    bool all_followed_listed() {
        if (cookies_.empty()) return true;
        std::vector<std::uint64_t> listed = listing_.cookies();
        listed_count_ = listed.size();
        // The followed listeners the listing no longer names have ended.
        std::set_difference(cookies_.begin(), cookies_.end(), listed.begin(), listed.end(), std::back_inserter(ended_));
        return std::includes(listed.begin(), listed.end(), cookies_.begin(), cookies_.end());
    }

    // False when the kernel has no room for it in net.core.optmem_max (ENOMEM): the
    // filter before stays in place. Throws SystemError for any other refusal.
    bool attach(const std::vector<sock_filter>& program) {
        sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
        if (::setsockopt(fd(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0) return true;
        if (errno == ENOMEM) return false;
        throw SystemError("attach sock_diag destroy filter", errno);
    }

    // A connection ended by an abort passes the filter too; only its cookie tells.
    bool is_followed(const DestroyedSocket& report) const {
        return report.family == AF_INET && report.destination_port == 0 &&
               std::binary_search(cookies_.begin(), cookies_.end(), report.cookie);
    }

    net::Socket socket_;
    bool member_ = false;     // of the destroy group: the kernel reports to socket_
    std::vector<int> ports_;  // what the filter in place was made for
    bool refused_ = false;    // the last ports asked for found no room: tried again at each follow
    std::vector<std::uint64_t> cookies_;
    ListenerWatchChoice watch_;
    double counters_read_at_ = -std::numeric_limits<double>::infinity();
    ListenerListing listing_;
    TcpCounters counters_;
    std::size_t listed_count_ = 0;  // the IPv4 listeners the last look named
    double next_look_ = std::numeric_limits<double>::infinity();
    bool ended_unheard_ = false;        // found by the look on joining: told by the next drain or look
    std::vector<std::uint64_t> ended_;  // of cookies_, read since take_ended()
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
