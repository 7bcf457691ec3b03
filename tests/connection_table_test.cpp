// The connection as one object with its step as a field (connection.h): the table's
// counts follow every move, and the relay moves a connection through half closed to
// closed as its two ends come.

#include "common/connection/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/connection/relay.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using State = ConnectionState;

// One connection walks the road below while the second stays accepted, so each step's counts show
// what that single move changed.
TEST(ConnectionTable, CountsFollowEachStepAndCloseDropsTheConnection) {
    ConnectionTable table;
    Connection& first = table.open(net::Socket());
    Connection& second = table.open(net::Socket());
    EXPECT_LT(first.id, second.id) << "ids are the order of acceptance";
    EXPECT_EQ(first.state, State::accepted);
    EXPECT_EQ(table.count(State::accepted), 2u);

    // The counts the table should report after the move: on_their_way covers the second (accepted)
    // and the first until it starts relaying, and relayed takes the first from relaying on. For
    // example, at connecting both are on their way (2, 0); at relaying the first moves over (1,
    // 1).
    struct Step {
        State to;
        std::size_t on_their_way;
        std::size_t relayed;
    };
    // One connection's road, the other staying accepted throughout.
    const std::vector<Step> road = {
        {State::looking_up, 2, 0},  {State::waiting_for_descriptor, 2, 0},
        {State::connecting, 2, 0},  {State::relaying, 1, 1},
        {State::half_closed, 1, 1},
    };
    for (const Step& step : road) {
        // The state is traced as its number, so a failing check names the step it came from.
        SCOPED_TRACE(static_cast<int>(step.to));
        table.move_to(first, step.to);
        EXPECT_EQ(first.state, step.to);
        EXPECT_EQ(table.count(step.to), 1u);
        EXPECT_EQ(table.count(State::accepted), 1u);
        EXPECT_EQ(table.on_their_way(), step.on_their_way);
        EXPECT_EQ(table.relayed(), step.relayed);
    }
    // The id is read before close, because afterwards the table no longer holds the connection
    // that first refers to.
    std::uint64_t first_id = first.id;
    table.close(first);
    EXPECT_EQ(table.find(first_id), nullptr);
    EXPECT_EQ(table.count(State::half_closed), 0u);
    EXPECT_EQ(table.count(State::closed), 0u) << "a closed connection leaves the table at once";
    EXPECT_EQ(table.size(), 1u);
    // Closing one connection leaves the other at the same address in the table.
    EXPECT_EQ(table.find(second.id), &second);
}

// app -> s1 (relay) s2 -> service, on loopback.
struct RelayedPath {
    net::Socket app;
    net::Socket service;
};

// Builds an app-to-service path through the relay on loopback, with ephemeral ports. The relay
// owns both middle sockets, and the caller keeps the two outer ends.
RelayedPath relay_one(PairRelay& relay) {
    net::Socket relay_listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    net::Socket service_listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
    RelayedPath path;
    path.app = net::connect_ipv4("127.0.0.1", net::local_port(relay_listener));
    std::optional<net::Accepted> s1;
    // accept_waiting may come back empty before the app's connect reaches the listener, so it is
    // retried until the deadline.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !s1 && std::chrono::steady_clock::now() < deadline;) {
        s1 = net::accept_waiting(relay_listener);
        if (!s1) std::this_thread::yield();
    }
    if (!s1) throw std::runtime_error("nothing to accept");
    net::Socket s2 = net::connect_ipv4("127.0.0.1", net::local_port(service_listener));
    net::prepare_for_relay(s2);
    path.service = net::accept_connection(service_listener).connection;
    relay.add(std::move(s1->connection), std::move(s2));
    return path;
}

// Serves passes until `done` or five seconds have gone.
template <typename Done>
void serve_until(Poller& poller, PairRelay& relay, Done done) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !done() && std::chrono::steady_clock::now() < deadline;) {
        // Each pass waits on the poller and then lets the relay serve, so done and the deadline
        // are checked again after every pass.
        poller.wait(0.1);
        relay.serve();
    }
}

TEST(ConnectionTable, RelayMovesAConnectionThroughHalfClosedToClosed) {
    Poller poller;
    ConnectionTable table;
    PairRelay relay(poller, table);
    RelayedPath path = relay_one(relay);
    ASSERT_EQ(table.count(State::relaying), 1u);
    // The relayed pair is the table's only entry.
    Connection& connection = table.begin()->second;

    // Ending the app's sending side ends the upstream direction only.
    net::shutdown_send(path.app);
    serve_until(poller, relay, [&] { return table.count(State::half_closed) == 1; });
    ASSERT_EQ(connection.state, State::half_closed);
    EXPECT_TRUE(connection.upstream.ended);
    EXPECT_FALSE(connection.downstream.ended);
    // The other direction goes on, then its end closes the connection.
    test::send_pattern(path.service, 7, 1000);
    net::shutdown_send(path.service);
    serve_until(poller, relay, [&] { return table.size() == 0; });
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(relay.size(), 0u);
    // The digest shows every byte sent after the half close reached the app.
    test::Received received = test::receive_to_end(path.app, 5000ms);
    EXPECT_TRUE(received.end_of_stream);
    EXPECT_EQ(received.digest, test::pattern_digest(7, 1000)) << "bytes after the half close were lost";
}

}  // namespace
}  // namespace tarvex
