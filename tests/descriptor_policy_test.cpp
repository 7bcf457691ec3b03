// What a loop does at its descriptor limit (DescriptorPolicy): how long accepting
// pauses, that a pause ends once, that it ends early once pairs gave descriptors back,
// that a shortage is recorded once a second at most, and when the listeners leave and
// come back into the wait while connections wait for a descriptor.

#include "common/connection/descriptor_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

TEST(DescriptorPolicy, PauseLastsASecondAndEndsOnce) {
    DescriptorPolicy policy;
    EXPECT_FALSE(policy.paused());
    EXPECT_FALSE(policy.resume_due(110)) << "nothing to resume without a pause";

    policy.ran_out(100);
    EXPECT_TRUE(policy.paused());
    EXPECT_TRUE(policy.short_of_descriptors());
    EXPECT_FALSE(policy.resume_due(100.99));
    EXPECT_TRUE(policy.paused());
    EXPECT_TRUE(policy.resume_due(101.0));
    EXPECT_FALSE(policy.paused());
    EXPECT_FALSE(policy.short_of_descriptors());
    EXPECT_FALSE(policy.resume_due(102.0)) << "a pause is resumed once";
}

TEST(DescriptorPolicy, PauseDuringAPauseStartsTheSecondAgain) {
    DescriptorPolicy policy;
    policy.ran_out(100);
    policy.ran_out(100.5);
    EXPECT_FALSE(policy.resume_due(101.49));
    EXPECT_TRUE(policy.resume_due(101.5));
}

enum class Call { ran_out, gave_back, resume_due, listeners_back, listeners_out };

struct Step {
    const char* what;
    Call call;
    double now;
    bool connections_waiting;
    bool answer;  // of ran_out (recorded), resume_due, listeners_back or listeners_out
    bool paused;
    bool accepting;
};

// One shortage, step by step, the calls in the order a loop makes them.
const std::vector<Step> shortage = {
    {"accepting: the listeners stay in the wait", Call::listeners_out, 0, false, false, false, true},
    {"an accept finds no descriptor: recorded", Call::ran_out, 10, false, true, true, false},
    {"after the pass the listeners leave the wait", Call::listeners_out, 10, false, true, true, false},
    {"and again a pass later (a scan may open new ones)", Call::listeners_out, 10.5, false, true, true, false},
    {"no way back while paused", Call::listeners_back, 10.5, false, false, true, false},
    {"another shortage starts the second again, unrecorded", Call::ran_out, 10.5, false, false, true, false},
    {"not over at the first second's end", Call::resume_due, 11.2, false, false, true, false},
    {"over a second after the last shortage", Call::resume_due, 11.5, true, true, false, false},
    {"over once", Call::resume_due, 12, true, false, false, false},
    {"a connection still waits for a descriptor: it gets it first", Call::listeners_back, 12, true, false, false,
     false},
    {"so the listeners stay out", Call::listeners_out, 12, true, true, false, false},
    {"none waits any more: the listeners come back", Call::listeners_back, 12.1, false, true, false, true},
    {"once", Call::listeners_back, 12.2, false, false, false, true},
    {"and stay", Call::listeners_out, 12.2, false, false, false, true},
};

// Descriptors come back: pairs that end cut the pause short, and the records stay paced.
const std::vector<Step> given_back = {
    {"a pair that ends while nothing pauses changes nothing", Call::gave_back, 0, false, false, false, true},
    {"no pause to end", Call::resume_due, 0.1, false, false, false, true},
    {"a shortage: recorded", Call::ran_out, 10, false, true, true, false},
    {"still paused", Call::resume_due, 10.2, false, false, true, false},
    {"a pair ends in that pass", Call::gave_back, 10.3, false, false, true, false},
    {"the pause ends at the next pass, not a second later", Call::resume_due, 10.3, false, true, false, true},
    {"once", Call::resume_due, 10.4, false, false, false, true},
    {"descriptors run out again within the second: not recorded", Call::ran_out, 10.5, false, false, true, false},
    {"a pair ends", Call::gave_back, 10.6, false, false, true, false},
    {"a shortage after it in the same pass, unrecorded", Call::ran_out, 10.6, false, false, true, false},
    {"the pause ends all the same: lookups that wait are asked again", Call::resume_due, 10.7, false, true, false,
     true},
    {"a shortage at once after it", Call::ran_out, 10.7, false, false, true, false},
    {"with no pair ended since, the pause lasts", Call::resume_due, 11.2, false, false, true, false},
    {"its second", Call::resume_due, 11.7, false, true, false, true},
    {"a shortage a second after the last record is recorded", Call::ran_out, 11.7, false, true, true, false},
    {"and one at once after it is not", Call::ran_out, 11.75, false, false, true, false},
};

void run_steps(const std::vector<Step>& steps) {
    DescriptorPolicy policy;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        bool answer = false;
        switch (step.call) {
            case Call::ran_out: answer = policy.ran_out(step.now); break;
            case Call::gave_back: policy.gave_back(); break;
            case Call::resume_due: answer = policy.resume_due(step.now); break;
            case Call::listeners_back: answer = policy.listeners_back(step.connections_waiting); break;
            case Call::listeners_out: answer = policy.listeners_out(step.connections_waiting); break;
        }
        EXPECT_EQ(answer, step.answer);
        EXPECT_EQ(policy.paused(), step.paused);
        EXPECT_EQ(policy.short_of_descriptors(), step.paused) << "connections wait exactly while accepting pauses";
        EXPECT_EQ(policy.accepting(step.connections_waiting), step.accepting);
    }
}

TEST(DescriptorPolicy, ShortageFromFirstFailureToTheListenersReturn) {
    run_steps(shortage);
}

TEST(DescriptorPolicy, PairsThatEndCutThePauseShortAndRecordsStayPaced) {
    run_steps(given_back);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Loops of one process share their descriptors: a shortage that one meets pauses every
// loop, and it is recorded once a second over all of them.
TEST(DescriptorPolicy, ShortageOfOneLoopPausesEveryLoopAndIsRecordedOnce) {
    DescriptorShortage shared;
    DescriptorPolicy first, second, alone;
    first.share(shared);
    second.share(shared);
    EXPECT_TRUE(first.ran_out(100)) << "the first loop to meet it records it";
    EXPECT_TRUE(second.paused()) << "the other loop pauses too";
    EXPECT_TRUE(second.short_of_descriptors());
    EXPECT_FALSE(alone.paused()) << "a policy that shares nothing is its own";
    EXPECT_FALSE(second.ran_out(100.5)) << "recorded by the other loop within the second";
    EXPECT_FALSE(first.resume_due(101.0)) << "the other loop's shortage started the second again";
    EXPECT_TRUE(first.resume_due(101.5));
    EXPECT_TRUE(second.resume_due(101.5));
    EXPECT_FALSE(first.paused());
    EXPECT_FALSE(second.paused());
    EXPECT_TRUE(second.ran_out(103)) << "a second later it is recorded again";
    EXPECT_TRUE(first.paused());
}

// Two loops that share their descriptors, and how often the loops were woken.
class SharedDescriptorPolicy : public testing::Test {
   protected:
    SharedDescriptorPolicy() {
        shared.wake_loops = [this] { ++woken; };
        first.share(shared);
        second.share(shared);
    }

    DescriptorShortage shared;
    int woken = 0;
    DescriptorPolicy first, second;
};

// While a connection of one loop waits for a descriptor, no loop accepts.
TEST_F(SharedDescriptorPolicy, ConnectionWaitingInOneLoopKeepsEveryLoopFromAccepting) {
    EXPECT_TRUE(second.accepting(false));
    EXPECT_TRUE(first.listeners_out(true)) << "first has a connection waiting";
    EXPECT_FALSE(second.accepting(false)) << "so the second does not accept either";
    EXPECT_TRUE(second.listeners_out(false));
    EXPECT_FALSE(second.listeners_back(false));
    EXPECT_TRUE(first.listeners_back(false)) << "no connection waits in any loop any more";
    EXPECT_EQ(woken, 1) << "every loop is woken once the last waiting connection got one";
    EXPECT_TRUE(second.listeners_back(false));
}

// A loop that closes connections wakes the loops while a connection waits for a
// descriptor in another loop, and only then.
TEST_F(SharedDescriptorPolicy, ClosesInOneLoopWakeTheLoopsWhileAnotherHasAConnectionWaiting) {
    second.closed_connections();
    EXPECT_EQ(woken, 0) << "no connection waits";
    EXPECT_TRUE(first.listeners_out(true));
    first.closed_connections();
    EXPECT_EQ(woken, 0) << "the waiting connection is the closing loop's own";
    second.closed_connections();
    EXPECT_EQ(woken, 1);
}

// Pairs that end in one loop while every loop pauses end the pause of every loop, which
// is woken for it: the connection that waits for the descriptor may be another loop's.
TEST_F(SharedDescriptorPolicy, PairsThatEndInOneLoopEndEveryPauseAndWakeTheLoops) {
    first.gave_back();
    EXPECT_EQ(woken, 0) << "nothing to wake for while no loop pauses";
    EXPECT_TRUE(first.ran_out(100));
    EXPECT_FALSE(second.resume_due(100.1));
    first.gave_back();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(second.resume_due(100.2)) << "well before the second is out";
    EXPECT_TRUE(first.resume_due(100.2));
    EXPECT_FALSE(second.paused());
}

// Connections of two loops that found no descriptor for their socket: the first loop
// to wait keeps its connection and the other's gives way, until the first's got one.
TEST_F(SharedDescriptorPolicy, OnlyTheFirstLoopsConnectionWaitsForADescriptor) {
    EXPECT_TRUE(second.waits_for_descriptor()) << "the first to wait";
    EXPECT_TRUE(second.listeners_out(true));
    EXPECT_FALSE(first.waits_for_descriptor()) << "gives way to the second's";
    EXPECT_TRUE(second.waits_for_descriptor()) << "still first, when it asks again";
    EXPECT_TRUE(first.listeners_out(false));
    EXPECT_FALSE(first.waits_for_descriptor()) << "the second's still waits";
    EXPECT_FALSE(second.listeners_out(false)) << "its connection got its descriptor in this pass";
    EXPECT_TRUE(first.waits_for_descriptor()) << "now first";
}

}  // namespace
}  // namespace tarvex
