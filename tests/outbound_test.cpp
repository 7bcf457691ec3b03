// The outbound side (OutboundConnections): finished connections join the relay and failed
// ones are closed; a failure of a lookup answer that the loop does not survive leaves
// the answers after it in place, each with its accepted connection.

#include "common/connection/outbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/connection/relay.h"
#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::closed_port;

// A lookup that fails with a type of its own, the first call only once released, so
// that the requests after it wait together and are answered by one lookup.
class FaultyLookup {
   public:
    net::Address operator()(const std::string&, int) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (calls_++ == 0) released_.wait(lock, [this] { return release_; });
        throw std::runtime_error("lookup fault");
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int calls_ = 0;
};

TEST(OutboundAnswers, AFailureOfAnotherTypeLeavesTheAnswersAfterIt) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    auto lookup = std::make_shared<FaultyLookup>();
    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    DescriptorPolicy descriptors;
    int reported = 0;
    OutboundConnections outbound(
        poller, connections, relay, descriptors, [&](const SystemError&) { ++reported; },
        [lookup](const std::string& host, int port) { return (*lookup)(host, port); });

    std::vector<net::Socket> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(net::connect_ipv4("127.0.0.1", net::local_port(listener)));
        std::optional<net::Accepted> accepted;
        auto deadline = Clock::now() + 5s;
        while (!(accepted = net::accept_waiting(listener)) && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(accepted) << "nothing to accept";
        outbound.connect_by_name(std::move(accepted->connection), "remote.test", 80);
    }
    lookup->release();

    // Each answer's failure leaves serve() in turn; none is lost on the way.
    int faults = 0;
    auto deadline = Clock::now() + 10s;
    while (outbound.size() > 0 && Clock::now() < deadline) {
        try {
            poller.wait(0.1);
            outbound.serve();
        } catch (const std::runtime_error&) {
            ++faults;
        }
    }
    EXPECT_EQ(outbound.size(), 0u) << "connections left waiting for answers that were dropped";
    EXPECT_EQ(faults, 3);
    EXPECT_EQ(reported, 0) << "not a failure of the connection's own";
    for (const net::Socket& peer : peers) {
        EXPECT_TRUE(test::receive_to_end(peer, 5000ms).ended()) << "an accepted connection stayed open";
    }
}

// The outbound side end to end: a connection that reaches its service joins the relay;
// one whose connect or lookup fails is reported and closed, the others unharmed.
TEST(OutboundSide, FinishedConnectionsJoinTheRelayAndFailedOnesAreClosed) {
    test::Service service(net::Family::ipv6, "::1", 0, test::echo());
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    int port = net::local_port(listener);
    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    DescriptorPolicy descriptors;
    std::vector<int> failures;
    OutboundConnections outbound(poller, connections, relay, descriptors,
                                 [&](const SystemError& failure) { failures.push_back(failure.system_error()); });

    auto accept_one = [&] {
        auto deadline = Clock::now() + 5s;
        for (;;) {
            if (std::optional<net::Accepted> accepted = net::accept_waiting(listener)) {
                return std::move(accepted->connection);
            }
            if (Clock::now() > deadline) throw Error("nothing to accept");
            std::this_thread::sleep_for(1ms);
        }
    };
    net::Socket by_name = net::connect_ipv4("127.0.0.1", port);
    outbound.connect_by_name(accept_one(), "::1", service.port());
    net::Socket by_address = net::connect_ipv4("127.0.0.1", port);
    outbound.connect(accept_one(), net::numeric_address(net::Family::ipv4, "127.0.0.1", closed_port()));
    net::Socket unnamed = net::connect_ipv4("127.0.0.1", port);
    outbound.connect_by_name(accept_one(), "", service.port());

    auto deadline = Clock::now() + 10s;
    while ((relay.size() < 1 || failures.size() < 2) && Clock::now() < deadline) {
        poller.wait(0.2);
        outbound.serve();
        relay.serve();
    }
    EXPECT_EQ(relay.size(), 1u);
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_EQ(outbound.size(), 0u);
    EXPECT_TRUE(test::receive_to_end(by_address, 5s).end_of_stream) << "a failed connect left its peer waiting";
    EXPECT_TRUE(test::receive_to_end(unnamed, 5s).end_of_stream) << "a failed lookup left its peer waiting";

    std::thread relaying([&] {
        auto until = Clock::now() + 5s;
        while (Clock::now() < until && relay.size() > 0) {
            poller.wait(0.1);
            relay.serve();
        }
    });
    EXPECT_TRUE(test::round_trip(by_name, "through the pair"));
    by_name.close();
    relaying.join();
}

}  // namespace
}  // namespace tarvex
