// The outbound steps (OutboundConnections) over connections in memory: a connect that
// completes at once, later, or is refused, at once or later; the preface before the
// application's bytes; and what a connection does when no descriptor is to be had, by
// the rules of DescriptorPolicy.

#include "common/connection/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/connection/connection_table.h"
#include "common/connection/descriptor_policy.h"
#include "common/connection/relay.h"
#include "common/error.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/sockets.h"
#include "tests/in_memory/in_memory_test.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::ConnectScript;
using test::Peer;

constexpr int descriptor_exhausted = net::descriptor_exhaustion_errors[0];

// The lookups of the resolver's thread: each name is ::1, but the call of number
// `failing` (counted from 1) fails for want of a descriptor, and a lookup of "slow.test"
// waits until released. Shared with that thread, which may outlive the test.
struct LookupScript {
    std::atomic<int> calls{0};
    std::atomic<int> failing{0};
    std::mutex mutex;
    std::condition_variable released;
    bool slow_released = false;  // under mutex

    net::Address look_up(const std::string& host, int port) {
        int call = ++calls;
        if (call == failing) throw SystemError("resolve: no descriptor left for the lookup", descriptor_exhausted);
        if (host == "slow.test") {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [this] { return slow_released; });
        }
        return net::numeric_address(net::Family::ipv6, "::1", port);
    }
    void release_slow() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            slow_released = true;
        }
        released.notify_all();
    }
};

class Outbound : public test::InMemoryTest {
   protected:
    ~Outbound() override { lookups_->release_slow(); }

    // One pass of the wait and the steps after it, as the loops make them.
    void pass() {
        poller_.wait(0.01);
        outbound_.serve();
        relay_.serve();
    }
    bool passes_until(const std::function<bool()>& done, int most = 200) {
        for (int i = 0; i < most && !done(); ++i) pass();
        return done();
    }
    // For what waits on the resolver's thread.
    bool answered(const std::function<bool()>& done) {
        return test::answered_within(done, [this] { pass(); });
    }

    test::AcceptedFrom accept() { return test::accept_from(net_, listener_); }

    // A pair in the relay, whose end would give descriptors back.
    test::AcceptedFrom relay_one() {
        net_.script_connects(service_.text(), ConnectScript::at_once);
        test::AcceptedFrom accepted = accept();
        outbound_.connect(std::move(accepted.socket), service_);
        EXPECT_EQ(relay_.size(), 1u);
        return accepted;
    }

    Poller poller_;
    ConnectionTable table_;
    PairRelay relay_{poller_, table_};
    DescriptorPolicy policy_;
    std::vector<int> reported_;
    std::shared_ptr<LookupScript> lookups_ = std::make_shared<LookupScript>();
    OutboundConnections outbound_{
        poller_,
        table_,
        relay_,
        policy_,
        [this](const SystemError& failure) { reported_.push_back(failure.system_error()); },
        [script = lookups_](const std::string& host, int port) { return script->look_up(host, port); }};
    net::Socket listener_ = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 8080);
    net::Address service_ = net::numeric_address(net::Family::ipv4, "127.0.0.1", 9090);
};

struct ConnectCase {
    const char* name;
    ConnectScript script;
    bool refused_later;  // a pending connect is refused, else it completes
    bool relays;
};

class OutboundConnect : public Outbound, public testing::WithParamInterface<ConnectCase> {};

TEST_P(OutboundConnect, JoinsTheRelayOrIsReportedAndClosed) {
    const ConnectCase& step = GetParam();
    net_.script_connects(service_.text(), step.script);
    test::AcceptedFrom accepted = accept();
    accepted.application.send("early bytes");
    outbound_.connect(std::move(accepted.socket), service_);

    std::vector<Peer> services = net_.connects_to(service_.text());
    ASSERT_EQ(services.size(), 1u) << "one connect for one connection";
    Peer service = services[0];
    if (step.script == ConnectScript::pending) {
        EXPECT_EQ(table_.count(ConnectionState::connecting), 1u);
        pass();
        pass();
        EXPECT_EQ(table_.count(ConnectionState::connecting), 1u) << "a pending connect ended by itself";
        EXPECT_EQ(accepted.application.unread(), 11u) << "s1 is read before its outbound side is connected";
        if (step.refused_later) {
            service.refuse();
        } else {
            service.complete();
        }
        pass();
    }
    if (step.relays) {
        EXPECT_EQ(relay_.size(), 1u);
        EXPECT_TRUE(reported_.empty());
        EXPECT_TRUE(passes_until([&] { return service.received() == "early bytes"; }));
    } else {
        EXPECT_EQ(reported_, std::vector<int>{net::connection_refused_error});
        EXPECT_TRUE(accepted.application.closed()) << "a failed connect left its application waiting";
        EXPECT_EQ(relay_.size(), 0u);
        EXPECT_EQ(net_.open_sockets(), 1u) << "only the listener stays open";
    }
    EXPECT_EQ(outbound_.size(), 0u);
    EXPECT_EQ(table_.size(), step.relays ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(EachOutcome, OutboundConnect,
                         testing::Values(ConnectCase{"CompletesAtOnce", ConnectScript::at_once, false, true},
                                         ConnectCase{"PendingThenCompletes", ConnectScript::pending, false, true},
                                         ConnectCase{"PendingThenRefused", ConnectScript::pending, true, false},
                                         ConnectCase{"RefusedAtOnce", ConnectScript::refused, false, false}),
                         [](const testing::TestParamInfo<ConnectCase>& test_case) { return test_case.param.name; });

TEST_F(Outbound, PrefaceGoesOutBeforeTheApplicationsBytes) {
    net_.script_connects(service_.text(), ConnectScript::pending);
    test::AcceptedFrom accepted = accept();
    accepted.application.send("GET /");
    outbound_.connect(std::move(accepted.socket), service_, nullptr, {nullptr, "PROXY TCP6 ::1 ::1 1 2\r\n"});
    Peer service = net_.connects_to(service_.text()).at(0);
    pass();
    service.complete();
    EXPECT_TRUE(passes_until([&] { return service.received().size() >= 29; }));
    EXPECT_EQ(service.received(), "PROXY TCP6 ::1 ::1 1 2\r\nGET /");
}

// A pending connect holds up only its own connection: a pair already relayed goes on.
TEST_F(Outbound, PendingConnectHoldsUpOnlyItsOwnConnection) {
    net_.script_connects(service_.text(), ConnectScript::at_once);
    test::AcceptedFrom established = accept();
    outbound_.connect(std::move(established.socket), service_);
    Peer established_service = net_.connects_to(service_.text()).at(0);

    net::Address slow_target = net::numeric_address(net::Family::ipv4, "127.0.0.1", 9091);
    net_.script_connects(slow_target.text(), ConnectScript::pending);
    test::AcceptedFrom slow = accept();
    slow.application.send("early bytes");
    outbound_.connect(std::move(slow.socket), slow_target);
    Peer slow_service = net_.connects_to(slow_target.text()).at(0);

    for (int trip = 0; trip < 20; ++trip) {
        std::string text = "trip " + std::to_string(trip);
        established.application.send(text);
        ASSERT_TRUE(passes_until([&] { return established_service.received().ends_with(text); }, 5))
            << "the established pair waited for the pending connect";
    }
    slow_service.complete();
    EXPECT_TRUE(passes_until([&] { return slow_service.received() == "early bytes"; }));
    EXPECT_EQ(relay_.size(), 2u);
}

// A lookup that waits for its name server holds up only its own connection; once
// answered, its early bytes go first.
TEST_F(Outbound, SlowLookupHoldsUpOnlyItsOwnConnection) {
    net_.script_connects(service_.text(), ConnectScript::at_once);
    net::Address remote = net::numeric_address(net::Family::ipv6, "::1", 9090);
    net_.script_connects(remote.text(), ConnectScript::at_once);
    test::AcceptedFrom established = accept();
    outbound_.connect(std::move(established.socket), service_);
    Peer established_service = net_.connects_to(service_.text()).at(0);

    test::AcceptedFrom slow = accept();
    slow.application.send("early bytes");
    outbound_.connect_by_name(std::move(slow.socket), "slow.test", 9090);
    EXPECT_TRUE(test::wait_until([&] { return lookups_->calls == 1; }, 5s)) << "no lookup was made";

    for (int trip = 0; trip < 20; ++trip) {
        std::string text = "trip " + std::to_string(trip);
        established.application.send(text);
        ASSERT_TRUE(passes_until([&] { return established_service.received().ends_with(text); }, 5))
            << "the established pair waited for the lookup";
    }
    EXPECT_TRUE(net_.connects_to(remote.text()).empty());
    lookups_->release_slow();
    ASSERT_TRUE(answered([&] { return !net_.connects_to(remote.text()).empty(); })) << "the answer was lost";
    Peer slow_service = net_.connects_to(remote.text()).at(0);
    EXPECT_TRUE(passes_until([&] { return slow_service.received() == "early bytes"; }));
    EXPECT_TRUE(reported_.empty());
}

// What the application does while its connect is pending is carried out once the
// connect completes: its bytes and its end reach the service; its reset ends the pair.
struct WhilePending {
    const char* name;
    bool ends;    // the application ends its side after its bytes
    bool resets;  // the application resets after its bytes
};

class OutboundWhilePending : public Outbound, public testing::WithParamInterface<WhilePending> {};

TEST_P(OutboundWhilePending, WhatTheApplicationDidIsCarriedOut) {
    net_.script_connects(service_.text(), ConnectScript::pending);
    test::AcceptedFrom accepted = accept();
    outbound_.connect(std::move(accepted.socket), service_);
    Peer service = net_.connects_to(service_.text()).at(0);
    accepted.application.send("before the connect");
    if (GetParam().ends) accepted.application.end();
    if (GetParam().resets) accepted.application.reset();
    pass();
    service.complete();
    if (GetParam().resets) {
        EXPECT_TRUE(passes_until([&] { return table_.size() == 0; })) << "a pair kept for an application that reset";
        EXPECT_TRUE(service.closed());
        EXPECT_EQ(net_.open_sockets(), 1u);
        return;
    }
    EXPECT_TRUE(passes_until([&] { return service.received() == "before the connect"; }));
    if (GetParam().ends) {
        EXPECT_TRUE(passes_until([&] { return service.ended(); })) << "the end did not go on";
        EXPECT_FALSE(service.closed());
        EXPECT_EQ(table_.count(ConnectionState::half_closed), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(EachAction, OutboundWhilePending,
                         testing::Values(WhilePending{"Sends", false, false}, WhilePending{"SendsAndEnds", true, false},
                                         WhilePending{"SendsAndResets", false, true}),
                         [](const testing::TestParamInfo<WhilePending>& test_case) { return test_case.param.name; });

// A connection given its target whose outbound socket finds no descriptor waits for one
// from the first shortage on: it writes the shortage's record, starts the pause, is not
// closed, and connects once a descriptor comes back.
TEST_F(Outbound, ConnectWithoutADescriptorWaitsForOneAndStartsThePause) {
    net_.script_connects(service_.text(), ConnectScript::at_once);
    test::AcceptedFrom accepted = accept();
    accepted.application.send("early bytes");
    net_.limit_sockets(static_cast<int>(net_.open_sockets()));
    outbound_.connect(std::move(accepted.socket), service_);
    EXPECT_TRUE(reported_.empty()) << "reported as a failed connect";
    EXPECT_EQ(test::count_records(log_.records(), "ERROR",
                                  "out of descriptors - a connection to 127.0.0.1:9090 waits for its socket"),
              1);
    EXPECT_TRUE(policy_.paused()) << "the shortage did not pause accepting";
    EXPECT_FALSE(accepted.application.closed());
    EXPECT_TRUE(outbound_.waiting());
    EXPECT_EQ(table_.count(ConnectionState::waiting_for_descriptor), 1u);
    EXPECT_TRUE(net_.connects_to(service_.text()).empty());

    // Past the pause, and still none: it goes on waiting.
    ASSERT_TRUE(policy_.resume_due(net_.now() + DescriptorPolicy::pause_seconds));
    pass();
    EXPECT_TRUE(outbound_.waiting());
    EXPECT_FALSE(accepted.application.closed());

    net_.limit_sockets(-1);
    outbound_.retry_waiting();
    EXPECT_FALSE(outbound_.waiting());
    EXPECT_EQ(relay_.size(), 1u);
    Peer service = net_.connects_to(service_.text()).at(0);
    EXPECT_TRUE(passes_until([&] { return service.received() == "early bytes"; }));
    EXPECT_TRUE(reported_.empty());
}

// Two loops, each with a connection that found no descriptor for its socket, whose
// accepted sockets hold the last ones: the first loop's waits, the other's gives way,
// and the descriptor it frees goes to the first. Were both to wait, neither would get one.
TEST_F(Outbound, ConnectionOfASecondLoopGivesWayToTheFirstLoopsWaitingOne) {
    DescriptorShortage shortage;
    DescriptorPolicy second_policy;
    policy_.share(shortage);
    second_policy.share(shortage);
    Poller second_poller;
    ConnectionTable second_table;
    PairRelay second_relay{second_poller, second_table};
    std::vector<int> second_reported;
    OutboundConnections second{second_poller, second_table, second_relay, second_policy,
                               [&](const SystemError& failure) { second_reported.push_back(failure.system_error()); }};
    net_.script_connects(service_.text(), ConnectScript::at_once);
    test::AcceptedFrom first_accepted = accept();
    test::AcceptedFrom second_accepted = accept();
    net_.limit_sockets(static_cast<int>(net_.open_sockets()));

    outbound_.connect(std::move(first_accepted.socket), service_);
    EXPECT_TRUE(outbound_.waiting());
    EXPECT_TRUE(policy_.listeners_out(outbound_.waiting()));  // the first loop's pass ends
    second.connect(std::move(second_accepted.socket), service_);
    EXPECT_FALSE(second.waiting()) << "both loops' connections wait, holding every descriptor";
    EXPECT_TRUE(second_accepted.application.closed());
    EXPECT_EQ(second_table.size(), 0u);
    EXPECT_TRUE(second_reported.empty()) << "a second record within the second of the shortage's";

    outbound_.retry_waiting();
    EXPECT_FALSE(outbound_.waiting()) << "the descriptor given up did not reach the waiting connection";
    EXPECT_EQ(relay_.size(), 1u);
    EXPECT_FALSE(first_accepted.application.closed());
}

// While descriptors are short and nothing could give one back (no pair, no connect
// under way), a looked-up connection whose answer finds no socket is closed rather than
// wait out the pause with every descriptor held; within a second of the shortage's
// record it writes none of its own.
TEST_F(Outbound, AnsweredConnectionWithNothingToGiveADescriptorBackIsClosed) {
    net::Address target = net::numeric_address(net::Family::ipv6, "::1", 9090);
    net_.script_connects(target.text(), ConnectScript::at_once);
    EXPECT_TRUE(policy_.ran_out(net_.now()));
    test::AcceptedFrom accepted = accept();
    net_.limit_sockets(static_cast<int>(net_.open_sockets()));
    outbound_.connect_by_name(std::move(accepted.socket), "remote.test", 9090);
    ASSERT_TRUE(answered([&] { return table_.size() == 0; })) << "it waits with nothing to give it a descriptor";
    EXPECT_TRUE(accepted.application.closed());
    EXPECT_TRUE(reported_.empty()) << "a second record within the second";
    EXPECT_FALSE(outbound_.waiting());
}

// While descriptors are short, a connection whose answer finds no socket waits for one
// without a record of its own (a pair may give one back), and connects once one comes
// back.
TEST_F(Outbound, AnsweredConnectionWaitsForADescriptorWhileShort) {
    test::AcceptedFrom paired = relay_one();
    net::Address target = net::numeric_address(net::Family::ipv6, "::1", 9090);
    net_.script_connects(target.text(), ConnectScript::at_once);
    policy_.ran_out(net_.now());
    test::AcceptedFrom accepted = accept();
    accepted.application.send("early bytes");
    net_.limit_sockets(static_cast<int>(net_.open_sockets()));
    outbound_.connect_by_name(std::move(accepted.socket), "remote.test", 9090);
    ASSERT_TRUE(answered([&] { return outbound_.waiting(); })) << "the answer never came";
    EXPECT_EQ(table_.count(ConnectionState::waiting_for_descriptor), 1u);
    EXPECT_TRUE(reported_.empty()) << "a waiting connection wrote a record of its own";
    pass();
    EXPECT_EQ(table_.count(ConnectionState::waiting_for_descriptor), 1u) << "it gave up waiting";

    net_.limit_sockets(-1);
    outbound_.retry_waiting();
    EXPECT_FALSE(outbound_.waiting());
    EXPECT_EQ(relay_.size(), 2u);
    Peer service = net_.connects_to(target.text()).at(0);
    EXPECT_TRUE(passes_until([&] { return service.received() == "early bytes"; }));
    EXPECT_TRUE(reported_.empty());
}

// A lookup that found no descriptor while short (a pair may give one back) is made
// again once the pause is over.
TEST_F(Outbound, LookupWithoutADescriptorIsMadeAgainAtResume) {
    test::AcceptedFrom paired = relay_one();
    net::Address target = net::numeric_address(net::Family::ipv6, "::1", 9090);
    net_.script_connects(target.text(), ConnectScript::at_once);
    policy_.ran_out(net_.now());
    lookups_->failing = 1;
    test::AcceptedFrom accepted = accept();
    outbound_.connect_by_name(std::move(accepted.socket), "remote.test", 9090);
    ASSERT_TRUE(answered([&] { return table_.count(ConnectionState::waiting_for_descriptor) == 1; }))
        << "the failed lookup was not kept waiting";
    EXPECT_TRUE(reported_.empty());
    EXPECT_EQ(lookups_->calls, 1);

    ASSERT_TRUE(policy_.resume_due(net_.now() + DescriptorPolicy::pause_seconds));
    outbound_.resume();
    EXPECT_TRUE(answered([&] { return relay_.size() == 2; })) << "the lookup was not made again";
    EXPECT_EQ(lookups_->calls, 2);
    EXPECT_TRUE(reported_.empty());
}

// Not short yet: the lookup's shortage is the first, reported, and it starts the pause.
TEST_F(Outbound, FirstLookupWithoutADescriptorIsReported) {
    lookups_->failing = 1;
    test::AcceptedFrom accepted = accept();
    outbound_.connect_by_name(std::move(accepted.socket), "remote.test", 9090);
    EXPECT_TRUE(answered([&] { return !reported_.empty(); }));
    EXPECT_EQ(reported_, std::vector<int>{descriptor_exhausted});
    EXPECT_TRUE(policy_.paused());
    EXPECT_TRUE(accepted.application.closed());
}

// One connection through every step a connection can wait at, each set by the step
// that owns it: looking up (its lookup held), waiting for a descriptor (its answer
// found none while short, beside a pair that may give one back), connecting, relaying,
// half closed, and closed, when it leaves the table. (Accepted lasts only inside
// connect_by_name.)
TEST_F(Outbound, ConnectionGoesThroughEachStateInTurn) {
    test::AcceptedFrom paired = relay_one();
    net::Address remote = net::numeric_address(net::Family::ipv6, "::1", 9090);
    net_.script_connects(remote.text(), ConnectScript::pending);
    // The connection under test is the one accepted after the pair: the last in the table.
    auto only = [&](ConnectionState state) {
        return table_.size() == 2 && std::prev(table_.end())->second.state == state;
    };
    test::AcceptedFrom accepted = accept();
    outbound_.connect_by_name(std::move(accepted.socket), "slow.test", 9090);
    EXPECT_TRUE(only(ConnectionState::looking_up));

    policy_.ran_out(net_.now());
    net_.limit_sockets(static_cast<int>(net_.open_sockets()));
    lookups_->release_slow();
    EXPECT_TRUE(answered([&] { return only(ConnectionState::waiting_for_descriptor); }));

    net_.limit_sockets(-1);
    outbound_.retry_waiting();
    EXPECT_TRUE(only(ConnectionState::connecting));

    net_.connects_to(remote.text()).at(0).complete();
    pass();
    EXPECT_TRUE(only(ConnectionState::relaying));

    accepted.application.end();
    EXPECT_TRUE(passes_until([&] { return only(ConnectionState::half_closed); }, 5));

    net_.connects_to(remote.text()).at(0).end();
    EXPECT_TRUE(passes_until([&] { return table_.size() == 1; }, 5));
    EXPECT_EQ(relay_.size(), 1u) << "the pair beside it";
    EXPECT_TRUE(reported_.empty());
    EXPECT_EQ(net_.open_sockets(), 3u) << "sockets besides the listener's and the pair's";
}

}  // namespace
}  // namespace tarvex
