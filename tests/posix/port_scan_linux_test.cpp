// Linux: the kernel-backed get_listening_ports() against listeners this test opens in
// a private network namespace, and get_output() through the real shell.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/port_scan.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"

namespace tarvex {
namespace {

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

struct Options {
    bool v6only = true;
    bool reuse_port = false;
    bool listen = true;
};

// A TCP socket bound to address:port (0: the kernel chooses), listening unless told not to.
Fd tcp_socket(int family, const char* address, int port, Options options = {}) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
        throw std::runtime_error(std::string("bind ") + address + ": " + std::strerror(errno));
    }
    if (options.listen && ::listen(fd.get(), 8) != 0) throw std::runtime_error(std::strerror(errno));
    return fd;
}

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
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "needs a private network namespace: " << isolation;

    ListeningPorts empty = get_listening_ports();
    EXPECT_EQ(empty, ListeningPorts{}) << "a fresh namespace has listeners";

    std::vector<Fd> open;
    Fd on_loopback = tcp_socket(AF_INET, "127.0.0.1", 0);
    Fd on_any = tcp_socket(AF_INET, "0.0.0.0", 0);
    int loopback_port = port_of(on_loopback);
    int any_port = port_of(on_any);
    // Two loopback addresses on one port: still loopback-only, and listed once.
    Fd loop_a = tcp_socket(AF_INET, "127.0.0.1", 0, {.reuse_port = true});
    int two_loopbacks = port_of(loop_a);
    Fd loop_b = tcp_socket(AF_INET, "127.0.0.2", two_loopbacks, {.reuse_port = true});
    // Loopback and all addresses on one port: not loopback-only.
    Fd mixed_a = tcp_socket(AF_INET, "127.0.0.1", 0, {.reuse_port = true});
    int mixed = port_of(mixed_a);
    Fd mixed_b = tcp_socket(AF_INET, "0.0.0.0", mixed, {.reuse_port = true});
    Fd v6_loopback = tcp_socket(AF_INET6, "::1", 0);
    Fd v6_any = tcp_socket(AF_INET6, "::", 0);
    Fd dual_stack = tcp_socket(AF_INET6, "::", 0, {.v6only = false});
    // Neither a bound socket that does not listen nor a connection is a listener.
    Fd bound_only = tcp_socket(AF_INET, "127.0.0.1", 0, {.listen = false});
    Fd client = connect_to(loopback_port);

    ListeningPorts got = get_listening_ports();
    std::vector<int> ipv4{loopback_port, any_port, two_loopbacks, mixed};
    std::vector<int> ipv6{port_of(v6_loopback), port_of(v6_any), port_of(dual_stack)};
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
    EXPECT_EQ(got.ipv4, ipv4);
    EXPECT_EQ(got.ipv6, ipv6);
    EXPECT_EQ(got.ipv4_loopback_only, (std::set<int>{loopback_port, two_loopbacks}));
}

TEST(GetOutput, TurnsEveryLineBreakIntoNewline) {
    struct Case {
        const char* command;
        const char* output;
    };
    const Case cases[] = {
        {R"(printf 'a\r\nb\r\n')", "a\nb\n"},
        {R"(printf 'a\rb\rc')", "a\nb\nc"},
        {R"(printf 'a\n\r\n\r\rb')", "a\n\n\n\nb"},
        {R"(printf '\r\n\n')", "\n\n"},
        {R"(printf 'out'; printf 'err' >&2; exit 3)", "out"},  // stderr not captured, status ignored
        {"true", ""},
        {"tarvex-no-such-command 2>/dev/null", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(get_output(c.command), c.output) << c.command;
}

TEST(GetOutput, CapturedListingReadsAsItsFileDoes) {
    std::string path = std::string(TARVEX_FIXTURE_DIR) + "/netstat_tcp.txt";
    std::string raw = test::read_file(path);
    std::string normalized = get_output("cat '" + path + "'");
    ASSERT_FALSE(normalized.empty());
    EXPECT_EQ(normalized.find('\r'), std::string::npos);
    std::string expected;
    for (char c : raw) {
        if (c != '\r') expected += c;
    }
    EXPECT_EQ(normalized, expected);
    ListingPorts from_command = ports_from_listing(normalized, is_ipv4_listener_line);
    ListingPorts from_file = ports_from_listing(raw, is_ipv4_listener_line);
    EXPECT_EQ(from_command.ports, from_file.ports);
    EXPECT_EQ(from_command.loopback_only, from_file.loopback_only);
}

}  // namespace
}  // namespace tarvex
