// Linux: the kernel-backed get_listening_ports() against listeners this test opens in
// a private network namespace, and get_output() through the real shell.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/port_scan.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"

namespace tarvex {
namespace {

// Owns one descriptor and closes it on destruction when it is not negative, so a failed socket()
// (-1) is held but never closed. Copying is deleted and a move leaves the source at -1, so each
// descriptor is closed exactly once.
class Fd {
   public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }

   private:
    int fd_;
};

// Per-socket choices for tcp_socket and udp_socket. The defaults give a listening socket with
// IPV6_V6ONLY on for IPv6 and no extra options. udp_socket reads only reuse_port and v6only.
struct Options {
    bool v6only = true;
    bool reuse_port = false;
    bool listen = true;
    const char* device = nullptr;  // SO_BINDTODEVICE
    bool freebind = false;         // an address this host does not have
};

// A TCP socket bound to address:port (0: the kernel chooses), listening unless told not to.
Fd tcp_socket(int family, const char* address, int port, Options options = {}) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket() failure throws with the errno text instead of going on with a -1 descriptor.
    if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // The results of these two setsockopt calls are not checked. On Linux, every socket that
    // shares a port must set SO_REUSEPORT before its bind, or the second bind to that port fails.
    if (options.reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (options.freebind) ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    // The device name is passed with its strlen length, without the terminator. A failure here
    // throws, so a case that needs the device never runs unbound.
    if (options.device && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, options.device,
                                       socklen_t(std::strlen(options.device))) != 0) {
        throw std::runtime_error(std::string("SO_BINDTODEVICE: ") + std::strerror(errno));
    }
    // Zeroed so that fields never set below, such as sin6_scope_id and sin6_flowinfo, are 0 at
    // bind.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET6) {
        // IPV6_V6ONLY must be set before bind. With v6only false, a socket on "::" also takes IPv4
        // connections as mapped addresses (dual stack).
        int v6only = options.v6only ? 1 : 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        length = sizeof v4;
    }
    // The error names the address, so a failing case shows which bind was refused.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw std::runtime_error(std::string("bind ") + address + ": " + std::strerror(errno));
    }
    // Backlog 8. With listen false the socket stays bound but never listens, which the scanner
    // must not count.
    if (options.listen && ::listen(fd.get(), 8) != 0) throw std::runtime_error(std::strerror(errno));
    return fd;
}

// Reads back the port the kernel chose when 0 was passed, taking sin6_port or sin_port by the
// family stored in the address.
int port_of(const Fd& fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

Fd connect_to(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

TEST(KernelScanner, ListsEveryListenerOfEachFamilyExactly) {
    // Any string but an empty one is the reason the namespace could not be entered. Without the
    // namespace, the host's own listeners would show up in every listing.
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;

    // A scan before any socket is opened: a fresh namespace should have nothing listed.
    ListeningPorts empty = get_listening_ports();
    // The ephemeral range is the host's, not a listener's.
    EXPECT_LE(empty.ephemeral.first, empty.ephemeral.last);
    // The ephemeral range is cleared so that the remaining fields can be compared with a default
    // ListeningPorts.
    empty.ephemeral = {};
    EXPECT_EQ(empty, ListeningPorts{}) << "a fresh namespace has listeners";

    std::vector<Fd> open;
    Fd on_loopback = tcp_socket(AF_INET, "127.0.0.1", 0);
    Fd on_any = tcp_socket(AF_INET, "0.0.0.0", 0);
    int loopback_port = port_of(on_loopback);
    int any_port = port_of(on_any);
    // Two loopback addresses on one port: listed once; 127.0.0.1 reaches its own listener.
    Fd loop_a = tcp_socket(AF_INET, "127.0.0.1", 0, {.reuse_port = true});
    // loop_b below binds this same port. That works only because both sockets set reuse_port.
    int two_loopbacks = port_of(loop_a);
    Fd loop_b = tcp_socket(AF_INET, "127.0.0.2", two_loopbacks, {.reuse_port = true});
    // Loopback and all addresses on one port: the listener on 127.0.0.1 takes precedence.
    Fd mixed_a = tcp_socket(AF_INET, "127.0.0.1", 0, {.reuse_port = true});
    int mixed = port_of(mixed_a);
    Fd mixed_b = tcp_socket(AF_INET, "0.0.0.0", mixed, {.reuse_port = true});
    Fd v6_loopback = tcp_socket(AF_INET6, "::1", 0);
    Fd v6_any = tcp_socket(AF_INET6, "::", 0);
    // Expected below under ipv6 only: a dual-stack socket's port is not in the ipv4 list or in
    // ipv4_reach.
    Fd dual_stack = tcp_socket(AF_INET6, "::", 0, {.v6only = false});
    // Neither a bound socket that does not listen nor a connection is a listener.
    Fd bound_only = tcp_socket(AF_INET, "127.0.0.1", 0, {.listen = false});
    // Neither this client nor the connection queued on on_loopback adds a port. The expected lists
    // hold only the listeners.
    Fd client = connect_to(loopback_port);

    // Each list is compared with a sorted vector and each port appears once, even two_loopbacks
    // and mixed, which have two sockets each.
    ListeningPorts got = get_listening_ports();
    std::vector<int> ipv4{loopback_port, any_port, two_loopbacks, mixed};
    std::vector<int> ipv6{port_of(v6_loopback), port_of(v6_any), port_of(dual_stack)};
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
    EXPECT_EQ(got.ipv4, ipv4);
    EXPECT_EQ(got.ipv6, ipv6);
    EXPECT_EQ(got.ipv4_reach, (std::map<int, LocalReach>{{loopback_port, LocalReach::loopback_listener},
                                                         {any_port, LocalReach::wildcard_listener},
                                                         {two_loopbacks, LocalReach::loopback_listener},
                                                         {mixed, LocalReach::loopback_listener}}));
}

// A UDP socket bound to address:port (0: the kernel chooses), connected to `peer_port` on
// the same address when that is not 0.
Fd udp_socket(int family, const char* address, int port, Options options = {}, int peer_port = 0) {
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    if (options.reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET6) {
        int v6only = options.v6only ? 1 : 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        length = sizeof v4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    if (peer_port) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(peer_port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
    }
    return fd;
}

TEST(KernelScanner, ListsEveryUdpServiceSocketOfEachFamilyAndNoClient) {
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;

    Fd on_loopback = udp_socket(AF_INET, "127.0.0.1", 0);
    Fd on_any = udp_socket(AF_INET, "0.0.0.0", 0);
    int loopback_port = port_of(on_loopback);
    int any_port = port_of(on_any);
    // Loopback and all addresses on one port: the socket on 127.0.0.1 takes 127.0.0.1's datagrams.
    Fd mixed_a = udp_socket(AF_INET, "127.0.0.1", 0, {.reuse_port = true});
    int mixed = port_of(mixed_a);
    Fd mixed_b = udp_socket(AF_INET, "0.0.0.0", mixed, {.reuse_port = true});
    Fd elsewhere = udp_socket(AF_INET, "127.0.0.2", 0);
    Fd v6_loopback = udp_socket(AF_INET6, "::1", 0);
    Fd dual_stack = udp_socket(AF_INET6, "::", 0, {.v6only = false});
    // A connected socket is a client, whichever family: neither is listed.
    Fd client = udp_socket(AF_INET, "0.0.0.0", 0, {}, any_port);
    // A TCP listener is no UDP socket.
    Fd tcp = tcp_socket(AF_INET, "0.0.0.0", 0);

    ListeningPorts got = get_listening_ports();
    std::vector<int> ipv4{loopback_port, any_port, mixed, port_of(elsewhere)};
    std::vector<int> ipv6{port_of(v6_loopback), port_of(dual_stack)};
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
    EXPECT_EQ(got.udp_ipv4, ipv4);
    EXPECT_EQ(got.udp_ipv6, ipv6);
    EXPECT_EQ(got.udp_ipv4_reach, (std::map<int, LocalReach>{{loopback_port, LocalReach::loopback_listener},
                                                             {any_port, LocalReach::wildcard_listener},
                                                             {mixed, LocalReach::loopback_listener}}));
    // One cookie per socket sharing the port, so two here. at() throws if the port has no entry.
    EXPECT_EQ(got.udp_ipv4_cookies.at(mixed).size(), 2u);
    // The TCP listing holds only the TCP socket: none of the UDP ports leak into it.
    EXPECT_EQ(got.ipv4, std::vector<int>{port_of(tcp)});
    EXPECT_EQ(std::count(got.udp_ipv4.begin(), got.udp_ipv4.end(), port_of(client)), 0);
}

// Which of `listeners` (all on `port`) a connection to 127.0.0.1:port reaches, as the
// kernel decides it; nullopt when the connection is refused.
std::optional<std::size_t> listener_reached_from_127_0_0_1(const std::vector<Fd>& listeners, int port) {
    // Connects without accepting. The finished connection waits in the accept queue of exactly one
    // listener.
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (errno == ECONNREFUSED) return std::nullopt;
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // Polling every listener for POLLIN finds whose queue got the connection; the first index with
    // POLLIN is returned. A 5 s timeout turns "no listener" into an exception instead of a hang.
    std::vector<pollfd> waiting;
    for (const Fd& listener : listeners) waiting.push_back({listener.get(), POLLIN, 0});
    if (::poll(waiting.data(), waiting.size(), 5000) <= 0) throw std::runtime_error("no listener took the connection");
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].revents & POLLIN) return i;
    }
    throw std::runtime_error("poll reported no listener");
}

TEST(KernelScanner, ReportsWhichListener127001Reaches) {
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;

    // One IPv4 listener of a case: its address, and the device it is bound to when device is set.
    struct Bound {
        const char* address;
        const char* device = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Bound> listeners;  // IPv4 listeners on one port
        LocalReach reach;
        // Index into listeners, in the same order as Case::listeners.
        std::optional<std::size_t> reached;  // the listener that 127.0.0.1 reaches
    };
    const LocalReach loopback = LocalReach::loopback_listener;
    const LocalReach wildcard = LocalReach::wildcard_listener;
    const LocalReach none = LocalReach::no_listener;
    const Case cases[] = {
        {"on 127.0.0.1", {{"127.0.0.1"}}, loopback, 0},
        {"on all addresses", {{"0.0.0.0"}}, wildcard, 0},
        {"on another loopback address", {{"127.0.0.2"}}, none, std::nullopt},
        {"on an interface address", {{"192.0.2.1"}}, none, std::nullopt},
        {"127.0.0.1 beside all addresses", {{"0.0.0.0"}, {"127.0.0.1"}}, loopback, 1},
        {"127.0.0.1 beside an interface address", {{"192.0.2.1"}, {"127.0.0.1"}}, loopback, 1},
        {"all addresses beside another loopback address", {{"127.0.0.2"}, {"0.0.0.0"}}, wildcard, 1},
        {"all addresses beside an interface address", {{"192.0.2.1"}, {"0.0.0.0"}}, wildcard, 1},
        {"all addresses of the loopback device", {{"0.0.0.0", "lo"}}, loopback, 0},
        {"loopback device beside all addresses", {{"0.0.0.0"}, {"0.0.0.0", "lo"}}, loopback, 1},
        {"127.0.0.1 on the loopback device", {{"127.0.0.1", "lo"}}, loopback, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Fd> listeners;
        // The first listener binds port 0. Each later one binds the port the first got, so a case
        // shares one port, and reuse_port on all of them lets those binds succeed.
        int port = 0;
        for (const Bound& bound : c.listeners) {
            Options options{.reuse_port = true, .device = bound.device, .freebind = true};
            listeners.push_back(tcp_socket(AF_INET, bound.address, port, options));
            port = port_of(listeners.front());
        }
        // Each case's sockets close at the end of its iteration, so one case's listeners never
        // show up in the next case's scan.
        ListeningPorts got = get_listening_ports();
        // One port listed, however many listeners share it.
        EXPECT_EQ(got.ipv4, std::vector<int>{port});
        EXPECT_EQ(local_reach(got, port), c.reach);
        // The kernel agrees: this is the listener a connection to 127.0.0.1 gets.
        EXPECT_EQ(listener_reached_from_127_0_0_1(listeners, port), c.reached);
        // The lookup of the one port agrees with the listing.
        EXPECT_EQ(system_port_scanner().reaches_listener(port), c.reach != none);
    }
}

TEST(KernelScanner, PortLookupFindsNoIpv4ListenerWhereNoneListens) {
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;
    // reaches_listener is a std::function, and ASSERT_TRUE fails the test when it is empty rather
    // than calling it.
    std::function<bool(int)> reaches = system_port_scanner().reaches_listener;
    ASSERT_TRUE(reaches);

    struct Case {
        const char* name;
        int family;
        const char* address;
        Options options;
    };
    // An IPv6 listener does not count for this IPv4 lookup, even a dual-stack one, and neither
    // does a bound socket that does not listen.
    const Case cases[] = {
        {"an IPv6-only listener on [::]", AF_INET6, "::", {}},
        {"a dual-stack listener on [::]", AF_INET6, "::", {.v6only = false}},
        {"a socket bound to 0.0.0.0 that does not listen", AF_INET, "0.0.0.0", {.listen = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd socket = tcp_socket(c.family, c.address, 0, c.options);
        EXPECT_FALSE(reaches(port_of(socket)));
    }
    // A port whose listener has gone, with a connection it accepted still open.
    Fd listener = tcp_socket(AF_INET, "127.0.0.1", 0);
    int port = port_of(listener);
    // While the listener lives, the lookup sees it.
    EXPECT_TRUE(reaches(port));
    Fd client = connect_to(port);
    Fd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0) << std::strerror(errno);
    { Fd gone = std::move(listener); }
    EXPECT_FALSE(reaches(port));
}

TEST(GetOutput, TurnsEveryLineBreakIntoNewline) {
    struct Case {
        const char* command;
        const char* output;
    };
    // Each CR LF and each lone CR becomes LF. For example 'a\n\r\n\r\rb' gives LF, LF (from CR
    // LF), LF, LF, which is four newlines between a and b.
    const Case cases[] = {
        {R"(printf 'a\r\nb\r\n')", "a\nb\n"},
        {R"(printf 'a\rb\rc')", "a\nb\nc"},
        {R"(printf 'a\n\r\n\r\rb')", "a\n\n\n\nb"},
        {R"(printf '\r\n\n')", "\n\n"},
        {R"(printf 'out'; printf 'err' >&2; exit 3)", "out"},  // stderr not captured, status ignored
        {"true", ""},
        {"tarvex-no-such-command 2>/dev/null", ""},
    };
    // Stderr is not captured and the exit status is ignored, so a missing command gives an empty
    // string.
    for (const Case& c : cases) EXPECT_EQ(get_output(c.command), c.output) << c.command;
}

TEST(GetOutput, CapturedListingReadsAsItsFileDoes) {
    std::string path = std::string(TARVEX_FIXTURE_DIR) + "/netstat_tcp.txt";
    std::string raw = test::read_file(path);
    std::string normalized = get_output("cat '" + path + "'");
    ASSERT_FALSE(normalized.empty());
    EXPECT_EQ(normalized.find('\r'), std::string::npos);
    std::string expected;
    // Dropping every CR matches the normalized output only when each CR in the fixture is followed
    // by LF. A lone CR would have become LF instead.
    for (char c : raw) {
        if (c != '\r') expected += c;
    }
    EXPECT_EQ(normalized, expected);
    // Parsing the raw text, CRs included, must give the same ports and reach as parsing the
    // normalized text.
    ListingPorts from_command = ports_from_listing(normalized, is_ipv4_listener_line);
    ListingPorts from_file = ports_from_listing(raw, is_ipv4_listener_line);
    EXPECT_EQ(from_command.ports, from_file.ports);
    EXPECT_EQ(from_command.reach, from_file.reach);
}

}  // namespace
}  // namespace tarvex
