// What a loop does at its descriptor limit (DescriptorPolicy): how long accepting
// pauses, that a pause ends once, and when the listeners leave and come back into the
// wait while connections wait for a descriptor.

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

enum class Call { ran_out, resume_due, listeners_back, listeners_out };

struct Step {
    const char* what;
    Call call;
    double now;
    bool connections_waiting;
    bool answer;  // of resume_due, listeners_back or listeners_out
    bool paused;
    bool accepting;
};

// One shortage, step by step, the calls in the order a loop makes them.
const std::vector<Step> shortage = {
    {"accepting: the listeners stay in the wait", Call::listeners_out, 0, false, false, false, true},
    {"an accept finds no descriptor", Call::ran_out, 10, false, false, true, false},
    {"after the pass the listeners leave the wait", Call::listeners_out, 10, false, true, true, false},
    {"and again a pass later (a scan may open new ones)", Call::listeners_out, 10.5, false, true, true, false},
    {"no way back while paused", Call::listeners_back, 10.5, false, false, true, false},
    {"another shortage starts the second again", Call::ran_out, 10.5, false, false, true, false},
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

TEST(DescriptorPolicy, ShortageFromFirstFailureToTheListenersReturn) {
    DescriptorPolicy policy;
    for (const Step& step : shortage) {
        SCOPED_TRACE(step.what);
        bool answer = false;
        switch (step.call) {
            case Call::ran_out: policy.ran_out(step.now); break;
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

}  // namespace
}  // namespace tarvex
