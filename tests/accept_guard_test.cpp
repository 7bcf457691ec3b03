// How both loops accept (AcceptGuard): the batch limit of one listener in one pass, and
// a pause (DescriptorPolicy) that stops a batch. The pause itself: descriptor_policy_test.cpp.

#include "common/connection/accept_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/system.h"

namespace tarvex {
namespace {

// Connections completed by the kernel and waiting in the listener's queue.
std::vector<net::Socket> queue_connections(const net::Socket& listener, int count) {
    std::vector<net::Socket> peers;
    for (int i = 0; i < count; ++i) peers.push_back(net::connect_ipv4("127.0.0.1", net::local_port(listener)));
    return peers;
}

TEST(AcceptGuard, OnePassTakesAtMostABatchThenTheRest) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    std::vector<net::Socket> peers = queue_connections(listener, AcceptGuard::batch + 6);
    DescriptorPolicy descriptors;
    AcceptGuard guard(descriptors);
    std::vector<net::Socket> taken;
    auto take = [&](net::Accepted&& accepted) { taken.push_back(std::move(accepted.connection)); };

    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(AcceptGuard::batch));
    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), peers.size()) << "the next pass takes the rest and stops when none waits";
    guard.accept_waiting(listener, "accept exception", {}, take);
    EXPECT_EQ(taken.size(), peers.size());
    EXPECT_FALSE(descriptors.paused());
}

TEST(AcceptGuard, APauseStopsTheBatchAndHoldsOffTheNext) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    std::vector<net::Socket> peers = queue_connections(listener, 5);
    DescriptorPolicy descriptors;
    AcceptGuard guard(descriptors);
    int taken = 0;
    // The third connection's outbound side finds no descriptor, say.
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) {
        if (++taken == 3) descriptors.ran_out(sys::monotonic_seconds());
    });
    EXPECT_EQ(taken, 3);
    EXPECT_TRUE(descriptors.paused());
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) { ++taken; });
    EXPECT_EQ(taken, 3) << "accepted while paused";

    ASSERT_TRUE(descriptors.resume_due(sys::monotonic_seconds() + 1.0));
    guard.accept_waiting(listener, "accept exception", {}, [&](net::Accepted&&) { ++taken; });
    EXPECT_EQ(taken, 5) << "the waiting connections come after the pause";
}

}  // namespace
}  // namespace tarvex
