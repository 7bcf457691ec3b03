// One listener watched by the waits of several loops (Interest::shared): connections that
// come while every loop waits reach the loops in turn, not the one that is back in its
// wait first, so that connections opened at once (eight bulk streams) spread over them.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

constexpr Interest shared_listener{.read = true, .shared = true};

// True while the thread sleeps in the kernel, as it does in its wait.
bool sleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A loop of its own over the shared listener: takes one connection a wake-up, as the
// loops do, and then gives the other loops their turn.
class TakingLoop final : public ReadyHandler {
   public:
    explicit TakingLoop(const net::Socket& listener) : listener_(listener) {
        poller_.watch(listener_, *this, shared_listener);
        thread_ = std::thread([this] { run(); });
    }
    ~TakingLoop() {
        stop_ = true;
        poller_.wake();
        thread_.join();
    }

    bool asleep_in_its_wait() const { return waiting_ && sleeping(thread_id_); }
    int taken() const { return static_cast<int>(taken_); }

   private:
    void run() {
        thread_id_ = ::gettid();
        while (!stop_) {
            waiting_ = true;
            poller_.wait(0.2);
            waiting_ = false;
        }
    }
    void ready(const Readiness& readiness) override {
        if (!readiness.readable) return;
        if (std::optional<net::Accepted> accepted = net::accept_waiting(listener_)) {
            kept_.push_back(std::move(accepted->connection));
            ++taken_;
            poller_.take_turn(listener_);
        }
    }

    const net::Socket& listener_;
    Poller poller_;
    std::vector<net::Socket> kept_;
    std::atomic<int> taken_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> thread_id_{0};
    std::thread thread_;
};

TEST(PollerSharedListener, LoopsThatAllWaitTakeTheConnectionsInTurn) {
    net::Socket listener = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 0);
    int port = net::local_port(listener);
    constexpr int loops = 3;
    constexpr int rounds = 2;
    std::array<std::unique_ptr<TakingLoop>, loops> each;
    for (auto& loop : each) loop = std::make_unique<TakingLoop>(listener);
    std::vector<net::Socket> clients;
    for (int connection = 0; connection < loops * rounds; ++connection) {
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& loop : each)
                    if (!loop->asleep_in_its_wait()) return false;
                return true;
            },
            5000ms))
            << "connection " << connection;
        clients.push_back(net::connect_ipv4("127.0.0.1", port));
        ASSERT_TRUE(test::wait_until(
            [&] {
                int taken = 0;
                for (const auto& loop : each) taken += loop->taken();
                return taken == connection + 1;
            },
            5000ms))
            << "connection " << connection;
    }
    for (int loop = 0; loop < loops; ++loop) EXPECT_EQ(each[loop]->taken(), rounds) << "loop " << loop;
}

}  // namespace
}  // namespace tarvex
