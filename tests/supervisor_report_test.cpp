// What the bridge loop tells the service manager, and how often.

#include "server/supervisor_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvex {
namespace {

class Supervisor : public testing::Test {
   protected:
    std::vector<std::string> sent_;
    bool queue_full_ = false;  // the manager's queue takes nothing while set
    SupervisorReport report_{[this](const std::string& message) {
        if (queue_full_) return false;
        sent_.push_back(message);
        return true;
    }};
};

TEST_F(Supervisor, ReadyOnceAfterTheFirstScanWithTheFigures) {
    report_.pass({1, 0, 0}, 10.0);  // before any scan: nothing
    EXPECT_TRUE(sent_.empty());
    report_.scanned({2, 1, 0}, 10.5);
    report_.scanned({3, 1, 0}, 11.0);  // later scans are no new readiness
    EXPECT_EQ(sent_, std::vector<std::string>{"READY=1\nSTATUS=2 bridges on [::], 1 on [::1]; 0 connections relayed"});
}

TEST(SupervisorStatus, CountsUdpBridgesAndFlowsOnceThereAreAny) {
    EXPECT_EQ(status_line({2, 1, 5, 0, 0}), "STATUS=2 bridges on [::], 1 on [::1]; 5 connections relayed");
    EXPECT_EQ(status_line({2, 1, 5, 3, 0}),
              "STATUS=2 bridges on [::], 1 on [::1]; 5 connections relayed; 3 UDP bridges, 0 flows");
    EXPECT_EQ(status_line({0, 0, 0, 1, 40}),
              "STATUS=0 bridges on [::], 0 on [::1]; 0 connections relayed; 1 UDP bridges, 40 flows");
}

TEST_F(Supervisor, StatusOnlyOnChangeAndAtMostOnceASecond) {
    report_.scanned({1, 0, 0}, 100.0);
    report_.pass({1, 0, 1}, 100.4);  // a change within the second: held back
    report_.pass({1, 0, 2}, 100.9);
    report_.pass({1, 0, 2}, 101.0);  // goes out a second after the last
    report_.pass({1, 0, 2}, 103.0);  // no change: nothing
    report_.pass({0, 1, 2}, 103.5);
    report_.pass({0, 1, 2}, 104.0);
    report_.pass({0, 0, 0}, 104.2);  // held back, and back where it was before it went out
    report_.pass({0, 1, 2}, 104.5);
    report_.pass({0, 1, 2}, 106.0);
    report_.pass({0, 0, 0}, 106.1);
    EXPECT_EQ(sent_, (std::vector<std::string>{
                         "READY=1\nSTATUS=1 bridges on [::], 0 on [::1]; 0 connections relayed",
                         "STATUS=1 bridges on [::], 0 on [::1]; 2 connections relayed",
                         "STATUS=0 bridges on [::], 1 on [::1]; 2 connections relayed",
                         "STATUS=0 bridges on [::], 0 on [::1]; 0 connections relayed",
                     }));
}

// A message the manager's queue could not take is sent again at a later pass: READY=1
// until it has gone out (with the figures of that pass), and a status until it has.
TEST_F(Supervisor, WhatAFullQueueRefusedGoesOutWithALaterPass) {
    struct Case {
        const char* name;
        double refused_from;   // the queue takes nothing from this time
        double refused_until;  // to this one
        std::vector<std::string> expected;
    };
    const std::string ready = "READY=1\nSTATUS=";
    for (const Case& c : std::vector<Case>{
             {"ready refused at the scan",
              0,
              10.2,
              {ready + "1 bridges on [::], 0 on [::1]; 1 connections relayed",
               "STATUS=1 bridges on [::], 0 on [::1]; 2 connections relayed"}},
             {"ready refused over several passes",
              0,
              11.6,
              {ready + "1 bridges on [::], 0 on [::1]; 2 connections relayed"}},
             {"a status refused",
              10.9,
              11.6,
              {ready + "1 bridges on [::], 0 on [::1]; 0 connections relayed",
               "STATUS=1 bridges on [::], 0 on [::1]; 2 connections relayed"}},
         }) {
        SCOPED_TRACE(c.name);
        sent_.clear();
        SupervisorReport report{[&](const std::string& message) {
            if (queue_full_) return false;
            sent_.push_back(message);
            return true;
        }};
        struct Step {
            double at;
            BridgeFigures figures;
        };
        bool first = true;
        for (Step step : {Step{10.0, {1, 0, 0}}, Step{10.3, {1, 0, 1}}, Step{11.0, {1, 0, 2}}, Step{11.5, {1, 0, 2}},
                          Step{11.7, {1, 0, 2}}, Step{13.0, {1, 0, 2}}}) {
            queue_full_ = step.at >= c.refused_from && step.at < c.refused_until;
            if (first) {
                report.scanned(step.figures, step.at);
                first = false;
            } else {
                report.pass(step.figures, step.at);
            }
        }
        EXPECT_EQ(sent_, c.expected);
        EXPECT_EQ(std::count_if(sent_.begin(), sent_.end(),
                                [](const std::string& message) { return message.starts_with("READY=1\n"); }),
                  1);
    }
}

// A manager that refuses everything is tried at most ten times a second, however many
// passes the loop makes.
TEST_F(Supervisor, RefusedMessagesAreTriedAtMostTenTimesASecond) {
    std::vector<double> tried;
    double now = 50.0;
    SupervisorReport report{[&](const std::string& message) {
        EXPECT_TRUE(message.starts_with("READY=1\n")) << message;
        tried.push_back(now);
        return false;
    }};
    report.scanned({1, 0, 0}, now);
    // A pass every millisecond for a second, the figures changing at each.
    for (int pass = 1; pass <= 1000; ++pass) {
        now = 50.0 + pass / 1000.0;
        report.pass({1, 0, static_cast<std::size_t>(pass % 3)}, now);
    }
    ASSERT_EQ(tried.size(), 10u);
    for (std::size_t i = 1; i < tried.size(); ++i) {
        EXPECT_GE(tried[i] - tried[i - 1], 0.1 - 1e-9) << i;
        EXPECT_LE(tried[i] - tried[i - 1], 0.101 + 1e-9) << i;
    }
}

TEST_F(Supervisor, StoppingOnce) {
    report_.scanned({0, 0, 0}, 1.0);
    report_.stopping();
    report_.stopping();
    report_.pass({1, 0, 0}, 5.0);  // nothing more once stopping
    EXPECT_EQ(sent_.back(), "STOPPING=1");
    EXPECT_EQ(std::count(sent_.begin(), sent_.end(), "STOPPING=1"), 1);
}

}  // namespace
}  // namespace tarvex
