// tarvexserver and the service manager's notify socket, black-box, in a private network
// namespace: the test owns the datagram socket that $NOTIFY_SOCKET names, as systemd
// does for a unit of Type=notify, and reads what the server tells it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "common/os/system.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

// A datagram socket bound to a path or (with a leading '@') to an abstract name.
class NotifyReceiver {
   public:
    explicit NotifyReceiver(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        bool abstract = name[0] == '@';
        if (abstract) address.sun_path[0] = '\0';
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifyReceiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    std::string environment() const { return "NOTIFY_SOCKET=" + name_; }

    // The next datagram, or nullopt when none comes within `timeout`.
    std::optional<std::string> next(test::Milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

   private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

class NotifyBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    void start_server(const std::string& environment) {
        test::ProcessOptions options{dir_.path(), std::nullopt};
        options.environment = {environment};
        server_ = test::start_server(options);
    }

    std::string log_text() { return test::read_file(dir_ / "tarvexserver.log"); }

    test::TempDir dir_;
    std::unique_ptr<test::Process> server_;
};

std::string status(int on_all, int on_loopback, int connections) {
    return "STATUS=" + std::to_string(on_all) + " bridges on [::], " + std::to_string(on_loopback) + " on [::1]; " +
           std::to_string(connections) + " connections relayed";
}

TEST_F(NotifyBinary, ReadyAfterTheFirstScanThenStatusAsBridgesAndConnectionsChangeThenStopping) {
    NotifyReceiver manager("@tarvex-notify-" + std::to_string(::getpid()));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    test::Service on_loopback(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server(manager.environment());

    // READY comes once the first scan has opened its bridge: it takes a connection at once.
    EXPECT_EQ(manager.next(10s), "READY=1\n" + status(0, 1, 0)) << log_text();
    net::Socket held = net::connect_ipv6_host("::1", on_loopback.port());
    ASSERT_TRUE(test::round_trip(held, "through the bridge"));
    EXPECT_EQ(manager.next(10s), status(0, 1, 1)) << log_text();

    test::Service on_all(Family::ipv4, "0.0.0.0", 0, test::echo());
    EXPECT_EQ(manager.next(10s), status(1, 1, 1)) << log_text();

    held.close();
    EXPECT_EQ(manager.next(10s), status(1, 1, 0)) << log_text();

    server_->terminate();
    EXPECT_EQ(manager.next(5s), "STOPPING=1") << log_text();
    EXPECT_EQ(server_->wait_for_exit(5s), 0);
}

// A path names the socket as well as an abstract name does; a socket that nobody holds
// loses the messages and nothing else: the server bridges as without one.
TEST_F(NotifyBinary, PathSocketHearsReadyAndAMissingOneChangesNothing) {
    test::Service on_all(Family::ipv4, "0.0.0.0", 0, test::echo());
    {
        NotifyReceiver manager((dir_ / "notify").string());
        ASSERT_TRUE(manager.bound()) << std::strerror(errno);
        start_server(manager.environment());
        EXPECT_EQ(manager.next(10s), "READY=1\n" + status(1, 0, 0)) << log_text();
        server_->terminate();
        EXPECT_EQ(manager.next(5s), "STOPPING=1") << log_text();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
    }
    std::filesystem::remove(dir_ / "notify");
    start_server("NOTIFY_SOCKET=" + (dir_ / "notify").string());
    net::Socket client = test::connect_with_retry(Family::ipv6, "::1", on_all.port(), 10s);
    EXPECT_TRUE(test::round_trip(client, "without a manager"));
    server_->terminate();
    EXPECT_EQ(server_->wait_for_exit(5s), 0);
}

// The manager's queue is full when the first scan has been acted on: READY=1 cannot go
// out then, nor the status after it. Once the queue drains, READY=1 comes, and once.
TEST_F(NotifyBinary, ReadyRefusedByAFullQueueArrivesOnceTheQueueDrains) {
    NotifyReceiver manager("@tarvex-notify-full-" + std::to_string(::getpid()));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    // Another sender fills the queue to the kernel's limit of datagrams.
    int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, manager.name().data(), manager.name().size());
    address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + manager.name().size());
    int queued = 0;
    while (::sendto(filler, "filler", 6, 0, reinterpret_cast<sockaddr*>(&address), length) == 6) ++queued;
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    ASSERT_GT(queued, 0);
    ::close(filler);

    test::Service on_loopback(Family::ipv4, "127.0.0.1", 0, test::echo());
    start_server(manager.environment());
    // The first scan has been acted on once its bridge takes a connection; the pair that
    // connection makes changes the figures too, and that status finds the queue full.
    ASSERT_NO_THROW(test::connect_with_retry(Family::ipv6, "::1", on_loopback.port(), 10s)) << log_text();
    net::Socket held = net::connect_ipv6_host("::1", on_loopback.port());
    ASSERT_TRUE(test::round_trip(held, "while the queue is full"));

    for (int i = 0; i < queued; ++i) ASSERT_EQ(manager.next(1s), "filler");
    std::optional<std::string> first = manager.next(5s);
    ASSERT_TRUE(first.has_value()) << log_text();
    EXPECT_EQ(*first, "READY=1\n" + status(0, 1, 1)) << log_text();
    server_->terminate();
    std::vector<std::string> after;
    while (std::optional<std::string> message = manager.next(5s)) {
        after.push_back(*message);
        if (*message == "STOPPING=1") break;
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "STOPPING=1");
    for (const std::string& message : after) EXPECT_FALSE(message.starts_with("READY=1")) << message;
    EXPECT_EQ(server_->wait_for_exit(5s), 0);
}

// An abstract name may fill the whole of sun_path (108 bytes with its '@'); a path
// leaves room for its terminating NUL.
TEST_F(NotifyBinary, NamesThatFillTheAddressAreHeard) {
    struct Case {
        const char* name;
        std::string socket_name;
    };
    std::string tag = "tarvex-" + std::to_string(::getpid()) + "-";
    std::string path_start = (dir_ / tag).string();
    const std::size_t whole = sizeof(sockaddr_un{}.sun_path);
    ASSERT_LT(path_start.size(), whole - 1);
    test::Service on_all(Family::ipv4, "0.0.0.0", 0, test::echo());
    for (const Case& c : std::vector<Case>{
             {"short abstract name", "@" + tag + "short"},
             {"abstract name that fills sun_path", "@" + tag + std::string(whole - 1 - tag.size(), 'a')},
             {"path of 107 bytes and its NUL", path_start + std::string(whole - 1 - path_start.size(), 'p')},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.socket_name.size(), whole);
        NotifyReceiver manager(c.socket_name);
        ASSERT_TRUE(manager.bound()) << std::strerror(errno);
        start_server(manager.environment());
        EXPECT_EQ(manager.next(10s), "READY=1\n" + status(1, 0, 0)) << log_text();
        server_->terminate();
        EXPECT_EQ(manager.next(5s), "STOPPING=1") << log_text();
        EXPECT_EQ(server_->wait_for_exit(5s), 0);
    }
}

}  // namespace
}  // namespace tarvex
