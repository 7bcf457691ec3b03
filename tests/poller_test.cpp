// The readiness wait hands each ready registration to the handler it was made with, and
// a registration that a handler drops in the middle gets nothing more of that wait.

#include "common/os/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "tests/support/files.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tarvex
