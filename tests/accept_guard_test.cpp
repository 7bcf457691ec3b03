// The accept pause both loops share (AcceptGuard): how long it lasts, that it ends once,
// and the batch limit of one listener in one pass.

#include "common/connection/accept_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/system.h"

namespace tarvex {
namespace {

TEST(AcceptGuard, PauseLastsASecondAndEndsOnce) {
    AcceptGuard guard;
    EXPECT_FALSE(guard.paused());
    EXPECT_FALSE(guard.resume_due(sys::monotonic_seconds() + 10)) << "nothing to resume without a pause";

    double before = sys::monotonic_seconds();
    guard.pause();
    double after = sys::monotonic_seconds();
    EXPECT_TRUE(guard.paused());
    EXPECT_FALSE(guard.resume_due(before + 0.99));
    EXPECT_TRUE(guard.paused());
    EXPECT_TRUE(guard.resume_due(after + 1.0));
    EXPECT_FALSE(guard.paused());
    EXPECT_FALSE(guard.resume_due(after + 2.0)) << "a pause is resumed once";
}

TEST(AcceptGuard, PauseDuringAPauseStartsTheSecondAgain) {
    AcceptGuard guard;
    guard.pause();
    double second = sys::monotonic_seconds();
    guard.pause();
    EXPECT_FALSE(guard.resume_due(second + 0.99));
    EXPECT_TRUE(guard.resume_due(sys::monotonic_seconds() + 1.0));
}

// Connections completed by the kernel and waiting in the listener's queue.
std::vector<net::Socket> queue_connections(const net::Socket& listener, int count) {
    std::vector<net::Socket> peers;
    for (int i = 0; i < count; ++i) peers.push_back(net::connect_ipv4("127.0.0.1", net::local_port(listener)));
    return peers;
}

TEST(AcceptGuard, OnePassTakesAtMostABatchThenTheRest) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    std::vector<net::Socket> peers = queue_connections(listener, AcceptGuard::batch + 6);
    AcceptGuard guard;
    std::vector<net::Socket> taken;
    auto take = [&](net::Accepted&& accepted) { taken.push_back(std::move(accepted.connection)); };

    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(AcceptGuard::batch));
    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), peers.size()) << "the next pass takes the rest and stops when none waits";
    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), peers.size());
    EXPECT_FALSE(guard.paused());
}

TEST(AcceptGuard, APauseStopsTheBatchAndHoldsOffTheNext) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    std::vector<net::Socket> peers = queue_connections(listener, 5);
    AcceptGuard guard;
    int taken = 0;
    // The third connection's outbound side finds no descriptor, say.
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) {
        if (++taken == 3) guard.pause();
    });
    EXPECT_EQ(taken, 3);
    EXPECT_TRUE(guard.paused());
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) { ++taken; });
    EXPECT_EQ(taken, 3) << "accepted while paused";

    ASSERT_TRUE(guard.resume_due(sys::monotonic_seconds() + 1.0));
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) { ++taken; });
    EXPECT_EQ(taken, 5) << "the waiting connections come after the pause";
}

}  // namespace
}  // namespace tarvex
