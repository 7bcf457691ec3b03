// The readiness wait, on every target (WSAPoll on Windows, epoll on Linux): what it
// reports of a socket, that it hands each ready registration to the handler it was made
// with (a registration that a handler drops in the middle gets nothing more of that
// wait), its wake-up, and the console interrupt as an event of the wait.

#include "common/os/poller.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>

#include <cerrno>
#endif

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/system.h"
#include "tests/support/files.h"
#include "tests/support/socket_options.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A handler that runs `action` on what it is handed.
class Calling final : public ReadyHandler {
   public:
    explicit Calling(std::function<void(const Readiness&)> action) : action_(std::move(action)) {}
    void ready(const Readiness& readiness) override { action_(readiness); }

   private:
    std::function<void(const Readiness&)> action_;
};

struct Readable {
    net::Socket peer;
    net::Socket accepted;
};

// A connected socket with a byte waiting to be read.
Readable readable(const net::Socket& listener) {
    Readable pair;
    pair.peer = net::connect_ipv4("127.0.0.1", net::local_port(listener));
    pair.accepted = net::accept_connection(listener).connection;
    net::send_all(pair.peer, "x", 1);
    return pair;
}

TEST(PollerHandlers, EachReadyRegistrationGoesToItsOwnHandler) {
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
    Readable first = readable(listener);
    Readable second = readable(listener);
    Readable idle = readable(listener);
    Poller poller;
    test::Mark first_mark;
    test::Mark second_mark;
    test::Mark idle_mark;
    poller.watch(first.accepted, first_mark, {.read = true});
    poller.watch(second.accepted, second_mark, {.read = true});
    poller.watch(idle.accepted, idle_mark, {});  // failure alone: not handed its data
    test::wait_until(
        [&] {
            poller.wait(0.1);
            return first_mark.handed > 0 && second_mark.handed > 0;
        },
        5000ms);
    EXPECT_GT(first_mark.handed, 0);
    EXPECT_GT(second_mark.handed, 0);
    EXPECT_EQ(idle_mark.handed, 0);
    // Changing the handler of a registration sends its readiness to the new one.
    test::Mark moved;
    poller.watch(first.accepted, moved, {.read = true});
    int before = first_mark.handed;
    test::wait_until(
        [&] {
            poller.wait(0.1);
            return moved.handed > 0;
        },
        5000ms);
    EXPECT_GT(moved.handed, 0);
    EXPECT_EQ(first_mark.handed, before);
}

// Whichever of the two the wait hands out first drops the other: that one must not be
// handed what the same wait found, as its handler may be gone with it.
TEST(PollerHandlers, RegistrationDroppedWhileHandingOutGetsNothingMore) {
    for (bool forget_closing : {false, true}) {
        SCOPED_TRACE(forget_closing ? "forget_closing" : "forget");
        net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
        Readable one = readable(listener);
        Readable two = readable(listener);
        Poller poller;
        int handed = 0;
        auto drop = [&](const net::Socket& other) {
            return [&, socket = &other](const Readiness&) {
                ++handed;
                if (forget_closing) {
                    poller.forget_closing(*socket);
                } else {
                    poller.forget(*socket);
                }
            };
        };
        Calling one_drops_two(drop(two.accepted));
        Calling two_drops_one(drop(one.accepted));
        poller.watch(one.accepted, one_drops_two, {.read = true});
        poller.watch(two.accepted, two_drops_one, {.read = true});
        test::wait_until(
            [&] {
                poller.wait(0.1);
                return handed > 0;
            },
            5000ms);
        EXPECT_EQ(handed, 1) << "a dropped registration was handed its readiness";
    }
}

// --- readiness rules ---------------------------------------------------------------

using test::send_urgent_byte;

// Sends on a non-blocking socket until it takes no more; the bytes it took.
std::uint64_t fill_until_full(const net::Socket& socket) {
    std::vector<char> block(64 * 1024, 'x');
    std::uint64_t total = 0;
    while (total < (std::uint64_t{1} << 28)) {
#ifdef _WIN32
        int sent = ::send(static_cast<SOCKET>(socket.native()), block.data(), static_cast<int>(block.size()), 0);
        if (sent < 0) {
            EXPECT_EQ(::WSAGetLastError(), WSAEWOULDBLOCK);
            return total;
        }
#else
        ssize_t sent = ::send(static_cast<int>(socket.native()), block.data(), block.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            return total;
        }
#endif
        total += static_cast<std::uint64_t>(sent);
    }
    ADD_FAILURE() << "the socket took " << total << " bytes without filling up";
    return total;
}

// `accepted` is the side the poller watches; `peer` is the other end.
struct ConnectedPair {
    net::Socket accepted;
    net::Socket peer;
};

ConnectedPair connect_pair(const net::Socket& listener, net::Family family) {
    int port = net::local_port(listener);
    ConnectedPair pair;
    pair.peer =
        family == net::Family::ipv6 ? net::connect_ipv6_host("::1", port) : net::connect_ipv4("127.0.0.1", port);
    pair.accepted = net::accept_connection(listener).connection;
    return pair;
}

using test::wait_for;

struct PeerActionCase {
    const char* name;
    void (*act)(net::Socket& peer);
    std::optional<bool> readable;  // nullopt: either is right
    bool exceptional;
};

void PrintTo(const PeerActionCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerAction : public testing::TestWithParam<PeerActionCase> {};

// Over IPv6 loopback: data and the peer's end (half or whole) are readable and never
// exceptional; only urgent data is exceptional. An idle connection reports nothing.
TEST_P(PeerAction, IsReportedAsTheReadinessRulesSay) {
    const PeerActionCase& c = GetParam();
    net::Socket listener = net::open_listener(net::Family::ipv6, "::1", 0, 4);
    ConnectedPair pair = connect_pair(listener, net::Family::ipv6);
    Poller poller;
    test::Mark accepted;
    poller.watch(pair.accepted, accepted, {.read = true, .exceptional = true});
    EXPECT_TRUE(poller.wait(0).empty()) << "an idle connection was reported";

    c.act(pair.peer);
    std::optional<Readiness> ready = wait_for(poller, accepted, 5000ms);
    ASSERT_TRUE(ready) << c.name << " was never reported";
    if (c.readable) {
        EXPECT_EQ(ready->readable, *c.readable);
    }
    EXPECT_EQ(ready->exceptional, c.exceptional);
    EXPECT_FALSE(ready->writable) << "writable was not asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Ipv6Loopback, PeerAction,
    testing::Values(PeerActionCase{"data", [](net::Socket& peer) { net::send_all(peer, "data", 4); }, true, false},
                    PeerActionCase{"end_of_stream", [](net::Socket& peer) { net::shutdown_send(peer); }, true, false},
                    PeerActionCase{"closed", [](net::Socket& peer) { peer.close(); }, true, false},
                    PeerActionCase{"urgent_data", [](net::Socket& peer) { send_urgent_byte(peer); }, std::nullopt,
                                   true}),
    [](const testing::TestParamInfo<PeerActionCase>& param_info) { return std::string(param_info.param.name); });

// A peer that has ended its side may still read. While its connection has no room the
// socket is not writable (Windows reports hang-up there all the time, which must not
// wake a waiting send), and it becomes writable once the peer has read.
TEST(PollerReadiness, FullSocketOfHalfClosedPeerBecomesWritableOnlyWithRoom) {
    net::Socket listener = net::open_listener(net::Family::ipv6, "::1", 0, 4);
    ConnectedPair pair = connect_pair(listener, net::Family::ipv6);
    net::prepare_for_relay(pair.accepted);
    net::shutdown_send(pair.peer);

    Poller poller;
    test::Mark accepted;
    poller.watch(pair.accepted, accepted, {.read = true});
    std::optional<Readiness> end = wait_for(poller, accepted, 5000ms);
    ASSERT_TRUE(end && end->readable);
    char byte = 0;
    EXPECT_EQ(net::receive_some(pair.accepted, &byte, 1), 0u);

    std::uint64_t queued = fill_until_full(pair.accepted);
    poller.watch(pair.accepted, accepted, {.write = true});
    for (const Readiness& readiness : poller.wait(0.3)) {
        EXPECT_FALSE(readiness.writable) << "reported writable with " << queued << " bytes queued and no room";
    }

    test::Received drained = test::receive(pair.peer, queued, 20000ms);
    EXPECT_EQ(drained.digest.size(), queued);
    std::optional<Readiness> room = wait_for(poller, accepted, 5000ms);
    ASSERT_TRUE(room);
    EXPECT_TRUE(room->writable);
}

// select() on Windows stops at 64 sockets; the wait must not. Forgetting sockets moves
// others inside the poller; each must keep its own handler. Unread data is reported
// again by the next wait.
TEST(PollerReadiness, ReportsSocketsBeyondSixtyFourAndNothingForgotten) {
    constexpr int count = 100;
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, count);
    std::vector<ConnectedPair> pairs;
    std::vector<test::Mark> marks(count);
    Poller poller;
    for (int i = 0; i < count; ++i) {
        pairs.push_back(connect_pair(listener, net::Family::ipv4));
        poller.watch(pairs.back().accepted, marks[static_cast<std::size_t>(i)], {.read = true});
    }
    // The numbers of the sockets that a wait reported.
    auto numbers_of = [&](const std::vector<Readiness>& ready) {
        std::set<std::uint64_t> numbers;
        for (const Readiness& readiness : ready) {
            for (std::size_t i = 0; i < marks.size(); ++i) {
                if (readiness.handler == &marks[i]) numbers.insert(i);
            }
        }
        return numbers;
    };
    for (int i = 0; i < count / 2; ++i) poller.forget(pairs[static_cast<std::size_t>(i)].accepted);
    for (std::size_t i : {10u, 60u, 99u}) net::send_all(pairs[i].peer, "x", 1);

    const std::set<std::uint64_t> expected{60, 99};
    std::set<std::uint64_t> seen;
    test::wait_until(
        [&] {
            seen.merge(numbers_of(poller.wait(0.1)));
            return seen.size() >= expected.size();
        },
        5000ms);
    EXPECT_EQ(seen, expected);

    std::set<std::uint64_t> again = numbers_of(poller.wait(1.0));
    EXPECT_EQ(again, expected);
}

// --- the wake-up -------------------------------------------------------------------

TEST(PollerWake, EndsAWaitFromAnotherThread) {
    test::Service service(net::Family::ipv4, "127.0.0.1", 0, test::echo());
    net::Socket idle = net::connect_ipv4("127.0.0.1", service.port());
    Poller poller;
    test::Mark idle_side;
    poller.watch(idle, idle_side, {.read = true, .exceptional = true});
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        poller.wake();
    });
    auto started = Clock::now();
    const std::vector<Readiness>& ready = poller.wait(30.0);
    auto waited = Clock::now() - started;
    waker.join();
    EXPECT_TRUE(ready.empty()) << "the wake-up itself is not a socket of the caller's";
    EXPECT_LT(waited, 10s) << "wake() did not end the wait";
}

TEST(PollerWake, WakeBeforeTheWaitEndsTheNextOne) {
    Poller poller;
    poller.wake();
    auto started = Clock::now();
    poller.wait(30.0);
    EXPECT_LT(Clock::now() - started, 10s);
}

// --- the console interrupt ------------------------------------------------------------

// The interrupt, requested as the console handler and the service's stop control do,
// ends the wait that it reaches, waiting or about to wait: nothing is handed out, not
// even a socket that is ready, and interrupted() says so until a wait after clearing.
TEST(PollerInterrupt, ConsoleInterruptEndsTheWaitAndHandsOutNothing) {
    const struct {
        const char* name;
        bool from_another_thread;  // else before the wait, with a socket ready
    } cases[] = {{"requested before the wait", false}, {"requested from another thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::clear_console_interrupt();
        net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 1);
        std::optional<Readable> ready_pair;
        if (!c.from_another_thread) ready_pair = readable(listener);
        Poller poller;
        int handed = 0;
        Calling counting([&](const Readiness&) { ++handed; });
        poller.watch(ready_pair ? ready_pair->accepted : listener, counting, {.read = true});
        std::optional<std::thread> requester;
        if (c.from_another_thread) {
            requester.emplace([] { sys::request_console_interrupt(); });
        } else {
            sys::request_console_interrupt();
        }
        auto started = Clock::now();
        const std::vector<Readiness>& ready = poller.wait(30.0);
        auto waited = Clock::now() - started;
        if (requester) requester->join();
        EXPECT_LT(waited, 10s) << "the interrupt did not end the wait";
        EXPECT_TRUE(poller.interrupted());
        EXPECT_TRUE(ready.empty());
        EXPECT_EQ(handed, 0) << "an interrupted wait handed out readiness";
        sys::clear_console_interrupt();
        poller.wait(0);
        EXPECT_FALSE(poller.interrupted()) << "the interrupt outlived its clearing";
    }
}

}  // namespace
}  // namespace tarvex
