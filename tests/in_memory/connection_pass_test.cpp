// The pass both loops run (ConnectionPass) over connections in memory: each ready
// registration handled by its own handler, one connection from accept to close, the
// console interrupt, and the end sequence.

#include "common/connection/connection_pass.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"
#include "tests/in_memory/in_memory_test.h"
#include "tests/in_memory/pass_loop.h"

namespace tarvex {
namespace {

using test::ConnectScript;
using test::Peer;

// Members initialise in declaration order, which this order depends on: pass_ takes poller_, and
// loop_ takes pass_.
class Pass : public test::InMemoryTest {
   protected:
    ConnectionPass::Outcome run() { return pass_.run(loop_); }
    // Runs at most `most` passes and stops as soon as `done` holds, then answers whether it holds;
    // if `done` already holds, no pass runs.
    bool runs_until(const std::function<bool()>& done, int most = 20) {
        for (int i = 0; i < most && !done(); ++i) run();
        return done();
    }

    // Two listeners: 8080 toward the service, which takes connects at once, and 8181
    // toward another target, whose connects go as `other` says (none: refused).
    void listen_twice(std::optional<ConnectScript> other) {
        net_.script_connects(service_.text(), ConnectScript::at_once);
        if (other) net_.script_connects(other_.text(), *other);
        loop_.listen(8080, service_);
        loop_.listen(8181, other_);
    }

    Poller poller_;
    int reported_ = 0;
    // Counts each failed connect the pass reports, so a test can check that a refused connect is
    // reported exactly once and a clean run reports none.
    ConnectionPass pass_{poller_, [this](const SystemError& failure) {
                             ++reported_;
                             log::error("failed to connect", &failure);
                         }};
    test::PassLoop loop_{pass_};
    net::Address service_ = net::numeric_address(net::Family::ipv4, "127.0.0.1", 9090);
    net::Address other_ = net::numeric_address(net::Family::ipv4, "127.0.0.1", 9191);
};

TEST_F(Pass, OneConnectionFromAcceptToCloseIsEndedOnce) {
    net_.script_connects(service_.text(), ConnectScript::pending);
    loop_.listen(8080, service_);
    Peer application = net_.connect_to("127.0.0.1:8080");
    application.send("hello");

    // The first pass accepts the connection and starts its connect, which the script leaves
    // pending, so it sits in outbound() and not yet among the pairs.
    EXPECT_EQ(run(), ConnectionPass::Outcome::go_on);
    EXPECT_EQ(loop_.taken(0), 1u);
    EXPECT_EQ(pass_.outbound().size(), 1u);
    Peer service = net_.connects_to(service_.text()).at(0);
    run();
    EXPECT_EQ(pass_.pairs(), 0u) << "joined the relay before its connect completed";
    // Only once the connect completes does a later pass move the connection from outbound() to the
    // pairs, and the "hello" sent before the accept reaches the service.
    service.complete();
    ASSERT_TRUE(runs_until([&] { return service.received() == "hello"; }));
    EXPECT_EQ(pass_.pairs(), 1u);
    EXPECT_EQ(pass_.outbound().size(), 0u);

    service.send("world");
    service.end();
    ASSERT_TRUE(runs_until([&] { return application.ended(); }));
    EXPECT_EQ(application.received(), "world");
    // The service has already ended its side, so the application's end closes both directions and
    // the pair is dropped without a reset.
    application.end();
    EXPECT_TRUE(runs_until([&] { return pass_.pairs() == 0; }));
    EXPECT_TRUE(application.closed());
    EXPECT_TRUE(service.closed());
    EXPECT_FALSE(application.reset_by_program());
    EXPECT_FALSE(service.reset_by_program());
    EXPECT_EQ(log_.count("DEBUG", "shutdown1"), 1);
    EXPECT_EQ(log_.count("DEBUG", "shutdown2"), 1);
    EXPECT_EQ(reported_, 0);
    EXPECT_EQ(net_.open_sockets(), 1u) << "only the listener stays open";
    // Nothing of the connection is left to report: the next wait finds nothing.
    run();
    EXPECT_EQ(log_.count("DEBUG", "shutdown1"), 1);
}

// The connects arrive in the order 8181, 8080, 8181; taken(0) counts port 8080's accepts (1) and
// taken(1) counts port 8181's (2), regardless of arrival order.
TEST_F(Pass, EachListenerTakesItsOwnConnections) {
    listen_twice(ConnectScript::at_once);
    net_.connect_to("127.0.0.1:8181");
    net_.connect_to("127.0.0.1:8080");
    net_.connect_to("127.0.0.1:8181");

    run();
    EXPECT_EQ(loop_.taken(0), 1u);
    EXPECT_EQ(loop_.taken(1), 2u);
    EXPECT_EQ(net_.connects_to(service_.text()).size(), 1u);
    EXPECT_EQ(net_.connects_to(other_.text()).size(), 2u);
    // All three connects complete at once, so one pass makes three pairs.
    EXPECT_EQ(pass_.pairs(), 3u);
    EXPECT_EQ(log_.count("INFO", "accept from ('127.0.0.1', 50001) for socket on port 8080"), 1)
        << test::summarize(log_.records());
}

TEST_F(Pass, RefusedConnectIsReportedOnceAndEndsOnlyItsConnection) {
    // No script is given for the 8181 target, so its connect is refused while the 8080 connection
    // goes on relaying.
    listen_twice(std::nullopt);
    Peer served = net_.connect_to("127.0.0.1:8080");
    Peer refused = net_.connect_to("127.0.0.1:8181");
    served.send("still here");

    // Passes run until the served connection's bytes reach its service; the refused connection is
    // handled in the same passes.
    EXPECT_TRUE(runs_until([&] {
        return !net_.connects_to(service_.text()).empty() &&
               net_.connects_to(service_.text())[0].received() == "still here";
    }));
    EXPECT_EQ(reported_, 1);
    EXPECT_TRUE(refused.closed());
    EXPECT_FALSE(served.closed());
    EXPECT_EQ(pass_.pairs(), 1u);
}

TEST_F(Pass, ConsoleInterruptEndsThePassAndServesNothing) {
    net_.script_connects(service_.text(), ConnectScript::at_once);
    loop_.listen(8080, service_);
    net_.connect_to("127.0.0.1:8080");
    // The interrupt is already pending when the pass waits, so the pass returns interrupted before
    // taking the queued connection.
    sys::request_console_interrupt();
    ConnectionPass::Outcome outcome = run();
    // The interrupt is cleared before the second run, so that run takes the queued connection and
    // goes on.
    sys::clear_console_interrupt();
    EXPECT_EQ(outcome, ConnectionPass::Outcome::interrupted);
    EXPECT_EQ(loop_.taken(0), 0u);
    EXPECT_EQ(run(), ConnectionPass::Outcome::go_on);
    EXPECT_EQ(loop_.taken(0), 1u);
}

// A listener in the exceptional set whose loop says so ends the pass at once: nothing
// after the wait is served, and the end sequence follows.
TEST_F(Pass, ExceptionalListenerEndsThePassBeforeTheSteps) {
    // Both targets stay pending, so the first run leaves the 8181 connection's connect under way
    // in outbound().
    listen_twice(ConnectScript::pending);
    net_.connect_to("127.0.0.1:8181");
    run();
    Peer waiting = net_.connects_to(other_.text()).at(0);
    waiting.complete();
    loop_.exceptional_ends = true;
    // The completed connect is ready in this pass too, but the exceptional listener ends the pass
    // first, so the connection stays in outbound() and no pair is made.
    net_.make_exceptional("127.0.0.1:8080");
    EXPECT_EQ(run(), ConnectionPass::Outcome::listener_ended);
    EXPECT_EQ(pass_.pairs(), 0u) << "the outbound side was served after the listener ended the loop";
    EXPECT_EQ(pass_.outbound().size(), 1u);
}

// A loop that does not end for it goes on serving.
TEST_F(Pass, ExceptionalListenerThatDoesNotEndTheLoopIsServedOn) {
    listen_twice(ConnectScript::at_once);
    // exceptional_ends is not set in this test, so the pass still accepts the queued connection on
    // the exceptional listener and pairs it.
    net_.make_exceptional("127.0.0.1:8080");
    net_.connect_to("127.0.0.1:8080");
    EXPECT_EQ(run(), ConnectionPass::Outcome::go_on);
    EXPECT_EQ(loop_.taken(0), 1u);
    EXPECT_EQ(pass_.pairs(), 1u);
}

TEST_F(Pass, EndSequenceClosesListenersConnectionsOnTheirWayAndPairs) {
    // Port 8080's target connects at once and becomes a pair; port 8181's stays pending in
    // outbound(), so the end sequence meets both kinds.
    listen_twice(ConnectScript::pending);
    Peer relayed = net_.connect_to("127.0.0.1:8080");
    Peer waiting = net_.connect_to("127.0.0.1:8181");
    run();
    ASSERT_EQ(pass_.pairs(), 1u);
    ASSERT_EQ(pass_.outbound().size(), 1u);

    pass_.end(loop_);
    EXPECT_TRUE(relayed.closed());
    EXPECT_TRUE(waiting.closed());
    EXPECT_TRUE(net_.connects_to(service_.text()).at(0).closed());
    EXPECT_TRUE(net_.connects_to(other_.text()).at(0).closed());
    // Zero open sockets means the listeners were closed as well as both connections and their far
    // sides.
    EXPECT_EQ(net_.open_sockets(), 0u);
    EXPECT_TRUE(poller_.empty());
    std::vector<test::Record> records = log_.records();
    EXPECT_EQ(test::count_records(records, "DEBUG", "exited loop"), 1);
    EXPECT_EQ(test::count_records(records, "INFO", "shutting down listening sockets"), 1);
    EXPECT_EQ(test::count_records(records, "INFO", "shutting down socket pairs"), 1);
}

}  // namespace
}  // namespace tarvex
