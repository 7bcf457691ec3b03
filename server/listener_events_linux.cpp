// Linux: the kernel reports every TCP (and UDP) socket it destroys to the members of a
// socket-diagnostics multicast group, within a tenth of a millisecond. A busy host ends
// thousands of connections a second, so a socket filter (server/listener_filter_linux.h)
// drops in the kernel every report that cannot be the end of a bridged service's IPv4
// listener; what passes is confirmed by the listener's cookie from the last listing. The
// kernel builds each report before the filter sees it, for every member, so the server
// is a member only while it has listeners to follow and the host's rate of connections
// leaves the reports cheaper than a listing of the IPv4 listeners every few milliseconds
// (server/listener_watch.h); else such listings (server/listener_looks_linux.h) tell the
// same by the cookies they name. Here: the membership, the reports, and the choice
// between the two.

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/interrupt_posix.h"
#include "common/os/system.h"
#include "server/listener_events.h"
#include "server/listener_filter_linux.h"
#include "server/listener_looks_linux.h"
#include "server/listener_watch.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

namespace {

class DestroyGroupEvents final : public ListenerEvents {
   public:
    DestroyGroupEvents() {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
        if (fd < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
        socket_ = net::Socket(static_cast<net::Socket::native_type>(fd));
        // Nothing is followed yet: the filter is in place before the first report can come.
        if (!attach(filter_of_no_listener())) throw SystemError("attach sock_diag destroy filter", ENOMEM);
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
