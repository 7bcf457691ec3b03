// A pair that the readiness wait refuses to watch (epoll is out of memory, say) must
// not stay in the relay, where it would never be served nor torn down. A regular file
// stands in for the socket that epoll refuses (EPERM).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/connection/relay.h"
#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

TEST(RelayWatchFailure, PairThatCannotBeWatchedIsClosedAndNotKept) {
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 4);
    net::Socket app = net::connect_ipv4("127.0.0.1", net::local_port(listener));
    net::Socket s1 = net::accept_connection(listener).connection;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    net::Socket not_watchable(static_cast<net::Socket::native_type>(::dup(fileno(file))));
    std::fclose(file);

    Poller poller;
    ConnectionTable connections;
    PairRelay relay(poller, connections);
    EXPECT_THROW(relay.add(std::move(s1), std::move(not_watchable)), SystemError);
    EXPECT_EQ(relay.size(), 0u);
    EXPECT_EQ(connections.size(), 0u) << "the connection stayed in the table";
    EXPECT_TRUE(poller.empty());
    // The accepted connection was closed, so its client reads the end at once.
    test::Received received = test::receive_to_end(app, 5s);
    EXPECT_TRUE(received.ended()) << "the accepted connection was left open";
    EXPECT_EQ(received.digest.size(), 0u);
}

}  // namespace
}  // namespace tarvex
