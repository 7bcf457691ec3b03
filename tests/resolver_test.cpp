// The resolver's thread: every request answered, a failed lookup as a failure of its
// own, and the poller woken when answers wait.

#include "common/connection/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/os/poller.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ResolverThread, AnswersEveryRequestAndWakesThePoller) {
    Poller poller;
    Resolver resolver(poller);
    resolver.request(1, "::1", 80);
    resolver.request(2, "", 80);  // an empty name fails
    resolver.request(3, "::1", 81);
    std::vector<Resolver::Answer> answers;
    auto deadline = Clock::now() + 10s;
    while (answers.size() < 3 && Clock::now() < deadline) {
        poller.wait(1.0);
        for (Resolver::Answer& answer : resolver.take_answers()) answers.push_back(std::move(answer));
    }
    ASSERT_EQ(answers.size(), 3u);
    for (const Resolver::Answer& answer : answers) {
        SCOPED_TRACE(answer.id);
        if (answer.id == 2) {
            EXPECT_FALSE(answer.address);
            EXPECT_TRUE(answer.failure);
        } else {
            ASSERT_TRUE(answer.address);
            EXPECT_EQ(answer.address->text(), answer.id == 1 ? "[::1]:80" : "[::1]:81");
        }
    }
}

}  // namespace
}  // namespace tarvex
