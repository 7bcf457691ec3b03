// The bridge loop with word of listeners that end: a fake notification source (a
// loopback connection that the test writes to) beside a scripted scanner whose period
// is a minute, so that any scan the test sees within seconds came from the word.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "server/listener_events.h"
#include "server/main_loop.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

struct Followed {
    std::vector<int> ports;
    std::vector<std::uint64_t> cookies;
    bool operator==(const Followed&) const = default;
};

// What the test tells the fake and what the fake saw. Each byte the test sends is one
// batch of reports: 'e' holds a followed listener's end, a digit d the end of the
// listener whose cookie is d, 'n' none, 'x' makes drain fail.
class FakeWord {
   public:
    FakeWord() {
        net::Socket listener = net::open_listener(Family::ipv4, "127.0.0.1", 0, 1);
        writer_ = net::connect_ipv4("127.0.0.1", net::local_port(listener));
        reader_ = net::accept_connection(listener).connection;
    }

    void send(char batch) { net::send_all(writer_, &batch, 1); }

    std::vector<Followed> follows() {
        std::lock_guard<std::mutex> lock(mutex_);
        return follows_;
    }
    int drained() const { return drained_; }

    std::unique_ptr<ListenerEvents> open();

   private:
    friend class FakeEvents;
    net::Socket writer_;
    net::Socket reader_;
    std::mutex mutex_;
    std::vector<Followed> follows_;
    std::atomic<int> drained_{0};
};

class FakeEvents final : public ListenerEvents {
   public:
    explicit FakeEvents(FakeWord& word) : word_(word), reader_(std::move(word.reader_)) {}
    const net::Socket& socket() const override { return reader_; }
    void follow(const std::vector<int>& ports, const std::vector<std::uint64_t>& cookies) override {
        std::lock_guard<std::mutex> lock(word_.mutex_);
        word_.follows_.push_back({ports, cookies});
    }
    bool drain() override {
        char batch = 0;
        net::receive_some(reader_, &batch, 1);
        ++word_.drained_;
        if (batch == 'x') throw SystemError("recv fake report", ENOMEM);
        if (batch >= '0' && batch <= '9') {
            ended_.push_back(static_cast<std::uint64_t>(batch - '0'));
            return true;
        }
        return batch == 'e';
    }
    std::vector<std::uint64_t> take_ended() override { return std::exchange(ended_, {}); }

   private:
    FakeWord& word_;
    net::Socket reader_;
    std::vector<std::uint64_t> ended_;
};

std::unique_ptr<ListenerEvents> FakeWord::open() {
    return std::make_unique<FakeEvents>(*this);
}

// A port with nothing listening on it, on either family.
int unused_port() {
    net::Socket probe = net::open_listener(Family::ipv4, "127.0.0.1", 0, 1);
    return net::local_port(probe);
}

class ListenerWord : public testing::Test {
   protected:
    void SetUp() override {
        test::enter_private_network();  // without it the bridges are on ::1 all the same
        log::logging_setup("DEBUG", log_.string());
    }

    void TearDown() override {
        if (thread_.joinable()) {
            loop_.stop();
            thread_.join();
        }
        log::logging_reset();
    }

    void set(ListeningPorts ports) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_ = std::move(ports);
    }

    void start(ListeningPorts first) {
        set(std::move(first));
        loop_.refresh();  // the first pass scans whatever the clock reads
        thread_ = std::thread([this] {
            try {
                loop_.run();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }

    bool follows_reach(const Followed& expected) {
        return test::wait_until(
            [&] {
                std::vector<Followed> follows = word_.follows();
                return !follows.empty() && follows.back() == expected;
            },
            5s);
    }

    bool wait_for(std::string_view level, std::string_view message) {
        return test::wait_for_record(log_, level, message, 5s);
    }
    std::string summary() { return test::summarize(test::read_records(log_)); }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "bridge.log";
    FakeWord word_;
    std::mutex mutex_;
    ListeningPorts ports_;
    std::atomic<int> scans_{0};
    std::atomic<int> lookups_{0};
    // The lookup of one port answers from the same listing, as the kernel's does.
    std::atomic<bool> out_of_descriptors_{false};  // no listing can be had
    MainLoop loop_{PortScanner{[this] {
                                   ++scans_;
                                   if (out_of_descriptors_) throw SystemError("socket netlink", EMFILE);
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   return ports_;
                               },
                               60.0, [this] { return word_.open(); },
                               [this](int port) {
                                   ++lookups_;
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   return local_reach(ports_, port) != LocalReach::no_listener;
                               }}};
    std::thread thread_;
    std::exception_ptr failure_;
};

TEST_F(ListenerWord, BridgedListenerThatEndsClosesItsBridgeAtOnce) {
    int port = unused_port();
    start({{port}, {}, {{port, LocalReach::loopback_listener}}, {{port, {41}}}});
    ASSERT_TRUE(follows_reach({{port}, {41}})) << summary();
    // A port followed for the first time is listed again at once: a listener that ended
    // before its port was followed went unheard.
    ASSERT_TRUE(test::wait_until([&] { return scans_ >= 2; }, 5s)) << "no second scan";

    set({{}, {port}, {}});  // the bridge's own listener is all that is left
    int scans_before = scans_;
    word_.send('e');
    ASSERT_TRUE(wait_for("INFO", "detected stale ipv6-only port " + std::to_string(port))) << summary();
    EXPECT_EQ(scans_, scans_before + 1) << "one word, one scan";
    EXPECT_TRUE(follows_reach({{}, {}})) << "the closed bridge's port is still followed";
    EXPECT_TRUE(test::is_refused(test::connect_failure(Family::ipv6, "::1", port)));
}

TEST_F(ListenerWord, BridgeWhoseListenersEndedLetsGoWhileNoListingCanBeHad) {
    int gone = unused_port();
    test::Service staying(Family::ipv4, "127.0.0.1", 0, test::echo());
    std::vector<int> ipv4{gone, staying.port()};
    std::sort(ipv4.begin(), ipv4.end());
    // The port that goes has two listeners (0.0.0.0 and 127.0.0.1, say): both must end.
    start({ipv4,
           {},
           {{gone, LocalReach::loopback_listener}, {staying.port(), LocalReach::loopback_listener}},
           {{gone, {1, 2}}, {staying.port(), {3}}}});
    // The cookies come in the order of their ports.
    std::vector<std::uint64_t> cookies =
        gone < staying.port() ? std::vector<std::uint64_t>{1, 2, 3} : std::vector<std::uint64_t>{3, 1, 2};
    ASSERT_TRUE(follows_reach({ipv4, cookies})) << summary();
    ASSERT_TRUE(test::wait_until([&] { return scans_ >= 2; }, 5s)) << "no second scan";

    out_of_descriptors_ = true;
    word_.send('1');
    ASSERT_TRUE(wait_for("ERROR", "scan exception - trying again in a second")) << summary();
    net::Socket through_staying = test::connect_with_retry(Family::ipv6, "::1", staying.port(), 5s);
    EXPECT_TRUE(test::round_trip(through_staying, "one listener of the other port ended"));
    EXPECT_EQ(
        test::count_records(test::read_records(log_), "INFO", "detected stale ipv6-only port " + std::to_string(gone)),
        0)
        << "a listener of the port is left";
    EXPECT_FALSE(test::is_refused(test::connect_failure(Family::ipv6, "::1", gone)));

    word_.send('2');
    ASSERT_TRUE(wait_for("INFO", "detected stale ipv6-only port " + std::to_string(gone))) << summary();
    EXPECT_TRUE(test::is_refused(test::connect_failure(Family::ipv6, "::1", gone)));
    EXPECT_TRUE(test::round_trip(through_staying, "the other bridge stays"));
    net::Socket again = test::connect_with_retry(Family::ipv6, "::1", staying.port(), 5s);
    EXPECT_TRUE(test::round_trip(again, "and takes new connections"));
    loop_.stop();
    thread_.join();
    EXPECT_FALSE(failure_) << describe_failure(failure_);
}

TEST_F(ListenerWord, ClosedBridgesPortIsLookedUpUntilItsServiceListensAgain) {
    int port = unused_port();
    ListeningPorts served{{port}, {}, {{port, LocalReach::loopback_listener}}, {{port, {41}}}};
    start(served);
    ASSERT_TRUE(follows_reach({{port}, {41}})) << summary();
    ASSERT_TRUE(test::wait_until([&] { return scans_ >= 2; }, 5s)) << "no second scan";
    EXPECT_EQ(lookups_, 0) << "no bridge has closed";

    set({{}, {port}, {}});
    word_.send('e');
    ASSERT_TRUE(wait_for("INFO", "detected stale ipv6-only port " + std::to_string(port))) << summary();
    ASSERT_TRUE(test::wait_until([&] { return lookups_ >= 3; }, 5s)) << "the port is not looked up";
    int scans_while_away = scans_;
    EXPECT_EQ(scans_while_away, 3) << "lookups that find nothing bring no listing";

    served.ipv4_cookies = {{port, {42}}};  // the service listens again, on a new socket
    set(served);
    // Well before the minute of the steady scans.
    ASSERT_TRUE(test::wait_for_record(log_, "INFO", "found new ipv4-only port " + std::to_string(port), 2s, 2))
        << summary();
    EXPECT_TRUE(follows_reach({{port}, {42}})) << "the new listener is followed";
}

TEST_F(ListenerWord, OnlyTheBridgedPortsAndTheirListenersAreFollowed) {
    int bridged = unused_port();
    int served_on_ipv6 = unused_port();
    int only_ipv6 = unused_port();
    std::vector<int> ipv4{bridged, served_on_ipv6};
    std::vector<int> ipv6{served_on_ipv6, only_ipv6};
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
    start({ipv4,
           ipv6,
           {{bridged, LocalReach::loopback_listener}, {served_on_ipv6, LocalReach::loopback_listener}},
           {{bridged, {5, 6}}, {served_on_ipv6, {7}}}});
    EXPECT_TRUE(follows_reach({{bridged}, {5, 6}})) << summary();
}

TEST_F(ListenerWord, WordOfNoFollowedListenerBringsNoScan) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = service.port();
    start({{port}, {}, {{port, LocalReach::loopback_listener}}, {{port, {9}}}});
    ASSERT_TRUE(follows_reach({{port}, {9}})) << summary();
    ASSERT_TRUE(test::wait_until([&] { return scans_ >= 2; }, 5s));

    int scans_before = scans_;
    int drained_before = word_.drained();
    for (int batch = 0; batch < 5; ++batch) word_.send('n');
    ASSERT_TRUE(test::wait_until([&] { return word_.drained() >= drained_before + 5; }, 5s));
    // A round trip through the bridge takes passes after the one that read the last
    // batch, so a scan that the batch asked for would have come by its end.
    net::Socket client = test::connect_with_retry(Family::ipv6, "::1", port, 5s);
    ASSERT_TRUE(test::round_trip(client, "still here"));
    EXPECT_EQ(scans_, scans_before);
}

TEST_F(ListenerWord, FailingWordLeavesTheScansAlone) {
    int port = unused_port();
    start({{port}, {}, {{port, LocalReach::loopback_listener}}, {{port, {3}}}});
    ASSERT_TRUE(follows_reach({{port}, {3}})) << summary();

    word_.send('x');
    ASSERT_TRUE(wait_for("ERROR", "listener notifications failed - bridges follow their services by scans alone"))
        << summary();
    set({{}, {port}, {}});
    int scans_before = scans_;
    ASSERT_TRUE(test::wait_until(
        [&] {
            loop_.refresh();
            return scans_ > scans_before;
        },
        5s));
    EXPECT_TRUE(wait_for("INFO", "detected stale ipv6-only port " + std::to_string(port))) << summary();
    loop_.stop();
    thread_.join();
    EXPECT_FALSE(failure_) << describe_failure(failure_);
}

}  // namespace
}  // namespace tarvex
