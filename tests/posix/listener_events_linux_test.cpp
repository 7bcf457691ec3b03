// Linux: the kernel's word of IPv4 listeners that end (system_listener_events), against
// sockets this test opens in a private network namespace: the filter lets through what
// can end a followed listener and nothing else, and the cookies sort what it lets by.

#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/system.h"
#include "server/listener_events.h"
#include "server/port_scan.h"
#include "server/sock_diag_linux.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/kernel_posix.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

int fd_of(const net::Socket& socket) {
    return static_cast<int>(socket.native());
}

// A listener on 0.0.0.0:port (0: the kernel chooses) that others may share (SO_REUSEPORT).
net::Socket shared_listener(Family family, int port) {
    int fd = ::socket(family == Family::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    net::Socket socket(static_cast<net::Socket::native_type>(fd));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == Family::ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
    return socket;
}

// Ends a connection with a reset, as SO_LINGER 0 does.
void abort_connection(net::Socket& socket) {
    linger abort_on_close{1, 0};
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    socket.close();
}

// A connection waiting on either listener within the time; a socket that is not open when none came.
net::Socket accept_from_either(const net::Socket& one, const net::Socket& other, int milliseconds) {
    pollfd waiting[] = {{fd_of(one), POLLIN, 0}, {fd_of(other), POLLIN, 0}};
    if (::poll(waiting, 2, milliseconds) < 1) return {};
    return net::accept_connection(waiting[0].revents & POLLIN ? one : other).connection;
}

bool wait_readable(const ListenerEvents& events, int milliseconds) {
    pollfd waiting{fd_of(events.socket()), POLLIN, 0};
    return ::poll(&waiting, 1, milliseconds) == 1;
}

// Every report the filter let through that waits now, read past the object's own reader.
std::vector<DestroyedSocket> waiting_reports(const ListenerEvents& events) {
    std::vector<DestroyedSocket> reports;
    unsigned char buffer[8192];
    for (;;) {
        ssize_t got = ::recv(fd_of(events.socket()), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) return reports;
        if (auto report = parse_destroy_notification(buffer, static_cast<std::size_t>(got))) reports.push_back(*report);
    }
}

// How many reports the kernel could not queue on a netlink socket (/proc/net/netlink's Drops).
long reports_dropped(const net::Socket& socket) {
    struct stat status {};
    ::fstat(fd_of(socket), &status);
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, protocol, pid, groups, rmem, wmem, dump, locks;
        long drops = 0;
        unsigned long inode = 0;
        fields >> sk >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
        if (inode == status.st_ino) return drops;
    }
    return -1;
}

// The groups of a member: the IPv4 TCP and UDP destroy groups (a UDP service socket's end
// is the UDP group's), never the IPv6 ones.
constexpr long destroy_groups = 1L << (SKNLGRP_INET_TCP_DESTROY - 1) | 1L << (SKNLGRP_INET_UDP_DESTROY - 1);

// The multicast groups (the first 32) a netlink socket is a member of, as
// /proc/net/netlink shows them; -1 when it is not there.
long groups_of(const net::Socket& socket) {
    struct stat status {};
    ::fstat(fd_of(socket), &status);
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, protocol, pid, groups, rmem, wmem, dump, locks, drops;
        unsigned long inode = 0;
        fields >> sk >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
        if (inode == status.st_ino) return std::stol(groups, nullptr, 16);
    }
    return -1;
}

std::vector<std::uint64_t> cookies_of(int port) {
    ListeningPorts ports = get_listening_ports();
    auto found = ports.ipv4_cookies.find(port);
    return found == ports.ipv4_cookies.end() ? std::vector<std::uint64_t>{} : found->second;
}

class ListenerEventsTest : public testing::Test {
   protected:
    void SetUp() override {
        std::string isolation = test::enter_private_network();
        if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;
        events_ = system_listener_events();
        ASSERT_NE(events_, nullptr) << "the kernel gives no destroy reports here";
    }

    std::unique_ptr<ListenerEvents> events_;
};

TEST_F(ListenerEventsTest, FollowedListenerThatEndsIsReportedAtOnce) {
    net::Socket listener = shared_listener(Family::ipv4, 0);
    int port = net::local_port(listener);
    std::vector<std::uint64_t> cookies = cookies_of(port);
    ASSERT_EQ(cookies.size(), 1u);
    events_->follow({port}, cookies);
    EXPECT_FALSE(events_->drain()) << "nothing has ended yet";

    listener.close();
    ASSERT_TRUE(wait_readable(*events_, 2000)) << "no report of the listener's end";
    EXPECT_TRUE(events_->drain());
    EXPECT_FALSE(events_->drain()) << "one end is reported once";
}

TEST_F(ListenerEventsTest, OnlyWhatCanEndAFollowedListenerIsReported) {
    using Clients = std::vector<net::Socket>;
    struct Case {
        const char* name;
        // Does it on the followed port (or beside it); connections whose accepted side is
        // to be aborted go into the list.
        std::function<void(int followed_port, Clients& aborted)> act;
        bool passes_the_filter;  // else the kernel drops its reports
    };
    const Case cases[] = {
        {"a listener on a port not followed ends", [](int, Clients&) { shared_listener(Family::ipv4, 0); }, false},
        {"an IPv6 listener on the followed port ends", [](int port, Clients&) { shared_listener(Family::ipv6, port); },
         false},
        {"a connection to the followed port ends in order, both sides",
         [](int port, Clients&) { net::connect_ipv4("127.0.0.1", port); }, false},
        {"a connection accepted on the followed port ends by an abort",
         [](int port, Clients& aborted) { aborted.push_back(net::connect_ipv4("127.0.0.1", port)); }, true},
        {"a listener on the followed port that the listing did not name ends",
         [](int port, Clients&) { shared_listener(Family::ipv4, port); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Socket followed = shared_listener(Family::ipv4, 0);
        int port = net::local_port(followed);
        net::Socket sentinel = shared_listener(Family::ipv4, port);
        events_->follow({port}, cookies_of(port));
        Clients aborted;
        c.act(port, aborted);
        // The two listeners share the port, so a connection reaches either.
        for (std::size_t i = 0; i < aborted.size(); ++i) {
            net::Socket accepted = accept_from_either(followed, sentinel, 2000);
            ASSERT_TRUE(accepted.is_open()) << "the connection was not accepted";
            abort_connection(accepted);
        }
        // The accepted side of a connection that the case closed in order closes in order too.
        for (net::Socket accepted; (accepted = accept_from_either(followed, sentinel, 0)).is_open();) accepted.close();
        if (c.passes_the_filter) {
            ASSERT_TRUE(wait_readable(*events_, 2000)) << "the filter dropped it";
            EXPECT_FALSE(events_->drain()) << "its cookie is not a followed listener's";
        } else {
            // The followed sentinel's end comes after the case's: only it is let through.
            sentinel.close();
            ASSERT_TRUE(wait_readable(*events_, 2000)) << "no report of the sentinel";
            std::vector<DestroyedSocket> reports = waiting_reports(*events_);
            ASSERT_EQ(reports.size(), 1u) << "the filter let more through";
            EXPECT_EQ(reports[0].source_port, port);
            EXPECT_EQ(reports[0].destination_port, 0);
        }
        // The listeners of this case end unheard, so the next case hears only its own.
        events_->follow({}, {});
    }
}

TEST_F(ListenerEventsTest, PortsNoLongerFollowedAreDroppedInTheKernel) {
    net::Socket before = shared_listener(Family::ipv4, 0);
    net::Socket after = shared_listener(Family::ipv4, 0);
    int before_port = net::local_port(before);
    int after_port = net::local_port(after);
    events_->follow({before_port}, cookies_of(before_port));
    events_->follow({after_port}, cookies_of(after_port));

    before.close();
    after.close();
    ASSERT_TRUE(wait_readable(*events_, 2000));
    std::vector<DestroyedSocket> reports = waiting_reports(*events_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].source_port, after_port);
}

TEST_F(ListenerEventsTest, ReportsLostForWantOfRoomCountAsAnEnd) {
    // The smallest receive buffer the kernel allows holds a few reports; aborted
    // connections on the followed port pass the filter and overrun it.
    int tiny = 1;
    ::setsockopt(fd_of(events_->socket()), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    net::Socket listener = shared_listener(Family::ipv4, 0);
    int port = net::local_port(listener);
    events_->follow({port}, {});
    for (int i = 0; i < 64; ++i) {
        net::Socket client = net::connect_ipv4("127.0.0.1", port);
        net::Accepted accepted = net::accept_connection(listener);
        abort_connection(accepted.connection);
    }
    ASSERT_TRUE(test::wait_until([&] { return reports_dropped(events_->socket()) > 0; }, 2s))
        << "the kernel found room for every report";
    EXPECT_TRUE(events_->drain()) << "the lost reports went unnoticed";
}

// The kernel builds a report of every socket the namespace destroys for each member of
// the group, whatever its filter keeps: the socket is a member only while it follows a port.
TEST_F(ListenerEventsTest, IsAMemberOfTheDestroyGroupOnlyWhileItFollowsAPort) {
    EXPECT_EQ(groups_of(events_->socket()), 0) << "a member before anything is followed";
    net::Socket listener = shared_listener(Family::ipv4, 0);
    int port = net::local_port(listener);
    events_->follow({port}, cookies_of(port));
    EXPECT_EQ(groups_of(events_->socket()), destroy_groups);
    events_->follow({}, {});
    EXPECT_EQ(groups_of(events_->socket()), 0) << "still a member with nothing to follow";
    EXPECT_FALSE(events_->drain());
}

// A listener that ends while the socket is not a member is found by the listing that
// joining brings: told at once, by look() and by drain().
TEST_F(ListenerEventsTest, ListenerThatEndedBeforeTheGroupWasJoinedIsToldAtOnce) {
    for (bool by_look : {true, false}) {
        SCOPED_TRACE(by_look ? "by look" : "by drain");
        net::Socket listener = shared_listener(Family::ipv4, 0);
        int port = net::local_port(listener);
        std::vector<std::uint64_t> cookies = cookies_of(port);
        ASSERT_EQ(cookies.size(), 1u);
        listener.close();
        events_->follow({port}, cookies);
        EXPECT_EQ(events_->next_look(), 0) << "no look asked for at once";
        EXPECT_TRUE(by_look ? events_->look() : events_->drain());
        EXPECT_FALSE(events_->drain()) << "one end is told once";
        EXPECT_TRUE(std::isinf(events_->next_look()));
        events_->follow({}, {});
    }
}

// While the namespace opens connections by the thousand a second, the socket leaves the
// group and the followed listeners are listed every few milliseconds instead; their end
// is found by the look that comes next. Said once, at INFO.
TEST_F(ListenerEventsTest, HostThatOpensConnectionsByTheThousandIsListedInstead) {
    test::TempDir dir;
    log::logging_setup("INFO", (dir / "events.log").string());
    net::Socket followed = shared_listener(Family::ipv4, 0);
    int port = net::local_port(followed);
    std::vector<std::uint64_t> cookies = cookies_of(port);
    net::Socket service = shared_listener(Family::ipv4, 0);
    int service_port = net::local_port(service);
    events_->follow({port}, cookies);
    ASSERT_EQ(groups_of(events_->socket()), destroy_groups);
    // Connections ended by an abort, so that none waits in TIME_WAIT; some ten thousand a
    // second, followed at each step as the loop does at its scans.
    auto churn = [&] {
        for (int i = 0; i < 200; ++i) {
            net::Socket client = net::connect_ipv4("127.0.0.1", service_port);
            net::Accepted accepted = net::accept_connection(service);
            abort_connection(accepted.connection);
            abort_connection(client);
        }
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
            churn();
            events_->follow({port}, cookies);
            return !std::isinf(events_->next_look());
        },
        10s))
        << "still on the notices";
    EXPECT_EQ(groups_of(events_->socket()), 0) << "still a member while listing";
    EXPECT_LE(events_->next_look() - sys::monotonic_seconds(), 0.005);

    EXPECT_FALSE(events_->look()) << "the followed listener is there";
    followed.close();
    EXPECT_FALSE(wait_readable(*events_, 0)) << "a report came though the socket is no member";
    double due = events_->next_look();
    ASSERT_TRUE(test::wait_until([&] { return sys::monotonic_seconds() >= due; }, 1s));
    EXPECT_TRUE(events_->look()) << "the look missed the end";
    log::logging_reset();

    std::vector<test::Record> records = test::read_records(dir / "events.log");
    ASSERT_EQ(records.size(), 1u) << test::summarize(records);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_TRUE(records[0].message.starts_with("listener notices: the host opens "));
    EXPECT_TRUE(records[0].message.ends_with(
        " TCP connections a second - listing the bridged ports' listeners every 4 ms instead, which costs it less"))
        << records[0].message;
}

// Where the kernel keeps one net.core.optmem_max for the whole host (older kernels), a
// private namespace has no such file, and the host's value is left alone.
constexpr const char* optmem_max = "/proc/sys/net/core/optmem_max";

// Listeners on ports the kernel chooses, ascending by port.
std::vector<net::Socket> listeners_by_port(int count) {
    std::vector<net::Socket> listeners;
    for (int i = 0; i < count; ++i) listeners.push_back(shared_listener(Family::ipv4, 0));
    std::sort(listeners.begin(), listeners.end(),
              [](const net::Socket& a, const net::Socket& b) { return net::local_port(a) < net::local_port(b); });
    return listeners;
}

// With the 20480 bytes of Debian 12's kernel, which the filter of about 400 ports once
// outgrew: the filter is sized from what the kernel allows, exact for a thousand ports
// (an unfollowed port between them is dropped in the kernel) and coarser beyond, and the
// end of every followed listener that ends is reported either way.
TEST_F(ListenerEventsTest, FollowedListenersEndsAreReportedWithinTheKernelsBudget) {
    test::KernelSetting budget(optmem_max, "20480");
    if (!budget.failure().empty()) GTEST_SKIP() << "net.core.optmem_max of the namespace: " << budget.failure();
    if (!test::allow_descriptors(4096)) GTEST_SKIP() << "the hard limit on descriptors is below 4096";
    struct Case {
        int followed;
        bool exact;  // each port on its own: a port between the followed ones is dropped
    };
    for (Case c : {Case{400, true}, Case{1000, true}, Case{3000, false}}) {
        SCOPED_TRACE(std::to_string(c.followed) + " ports");
        std::vector<net::Socket> listeners = listeners_by_port(c.followed + 1);
        // The one in the middle is not followed.
        net::Socket unfollowed = std::move(listeners[listeners.size() / 2]);
        listeners.erase(listeners.begin() + static_cast<long>(listeners.size() / 2));
        std::vector<int> ports;
        for (const net::Socket& listener : listeners) ports.push_back(net::local_port(listener));
        std::vector<std::uint64_t> cookies;
        for (const auto& [port, of_port] : get_listening_ports().ipv4_cookies) {
            if (std::binary_search(ports.begin(), ports.end(), port))
                cookies.insert(cookies.end(), of_port.begin(), of_port.end());
        }
        ASSERT_NO_THROW(events_->follow(ports, cookies));

        if (c.exact) {
            unfollowed.close();
            EXPECT_FALSE(wait_readable(*events_, 100)) << "the end of an unfollowed listener passed the filter";
        }
        // Ends spread over the ports: first, last and between.
        for (std::size_t i = 0; i < listeners.size(); i += listeners.size() / 16) {
            SCOPED_TRACE("port " + std::to_string(ports[i]));
            listeners[i].close();
            ASSERT_TRUE(wait_readable(*events_, 1000)) << "no report of a followed listener's end";
            EXPECT_TRUE(events_->drain());
        }
        listeners.back().close();
        ASSERT_TRUE(wait_readable(*events_, 1000)) << "no report of the last followed listener's end";
        EXPECT_TRUE(events_->drain());
        events_->follow({}, {});
        listeners.clear();
        unfollowed.close();
        waiting_reports(*events_);
    }
}

// A filter the kernel has no room for at all leaves the one before in place, with the
// notices of its ports, and says so once; the next follow that fits takes over.
TEST_F(ListenerEventsTest, FilterWithoutRoomKeepsThePreviousOneUntilOneFits) {
    test::KernelSetting budget(optmem_max, "20480");
    if (!budget.failure().empty()) GTEST_SKIP() << "net.core.optmem_max of the namespace: " << budget.failure();
    test::TempDir dir;
    log::logging_setup("INFO", (dir / "events.log").string());
    net::Socket first = shared_listener(Family::ipv4, 0);
    net::Socket second = shared_listener(Family::ipv4, 0);
    int first_port = net::local_port(first);
    int second_port = net::local_port(second);
    std::vector<std::uint64_t> cookies = cookies_of(first_port);
    std::vector<std::uint64_t> second_cookies = cookies_of(second_port);
    cookies.insert(cookies.end(), second_cookies.begin(), second_cookies.end());
    std::vector<int> both{std::min(first_port, second_port), std::max(first_port, second_port)};

    events_->follow({first_port}, cookies_of(first_port));
    {
        test::KernelSetting no_room(optmem_max, "64");
        ASSERT_EQ(no_room.failure(), "");
        EXPECT_NO_THROW(events_->follow(both, cookies));
        EXPECT_NO_THROW(events_->follow(both, cookies));  // said once
        first.close();
        EXPECT_TRUE(wait_readable(*events_, 1000)) << "the previous filter went with the refused one";
        EXPECT_TRUE(events_->drain());
    }
    events_->follow({second_port}, second_cookies);
    second.close();
    EXPECT_TRUE(wait_readable(*events_, 1000)) << "the notices did not come back once the filter fitted";
    EXPECT_TRUE(events_->drain());
    log::logging_reset();

    std::vector<test::Record> records = test::read_records(dir / "events.log");
    ASSERT_EQ(records.size(), 2u) << test::summarize(records);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].message,
              "listener notices: net.core.optmem_max (64 bytes) has no room for a filter of 2 ports - keeping the "
              "previous one; the other bridges follow their services by scans until it fits");
    EXPECT_EQ(records[1].level, "INFO");
    EXPECT_EQ(records[1].message, "listener notices fit net.core.optmem_max again - every bridge is followed");
}

TEST(ListenerEventsRefused, AreNoneAndSaySoAtInfo) {
    test::TempDir dir;
    log::logging_setup("INFO", (dir / "events.log").string());
    // No descriptor to be had: the notification socket cannot be opened.
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none_free = before;
    none_free.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none_free);
    std::unique_ptr<ListenerEvents> events = system_listener_events();
    ::setrlimit(RLIMIT_NOFILE, &before);
    log::logging_reset();

    EXPECT_EQ(events, nullptr);
    std::vector<test::Record> records = test::read_records(dir / "events.log");
    ASSERT_EQ(records.size(), 1u) << test::summarize(records);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].message,
              "no word from the kernel when a listener ends (socket NETLINK_SOCK_DIAG: errno 24) - bridges follow "
              "their services by scans alone");
}

}  // namespace
}  // namespace tarvex
