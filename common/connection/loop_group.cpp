/*
 * Runs the shared pass over each member's loop until something ends them: the first loop runs on
 * the caller's thread and each other loop gets a thread of its own. LoopEnding is the state they
 * share: a stop flag, the outcome that ended them, and the first failure. Any loop that ends or
 * fails sets the flag and wakes every poller. JoinAll then joins all threads before the result is
 * read.
 */
#include "common/connection/loop_group.h"

#include <exception>
#include <mutex>
#include <thread>

#include "common/os/system.h"

namespace tarvex {

namespace {

// What the loops share while they run: how they ended, and the first failure.
class LoopEnding {
   public:
    explicit LoopEnding(const std::vector<ConnectionPass::Member>& loops) : loops_(loops) {}

    bool over() const noexcept { return over_; }

    void ended(ConnectionPass::Outcome outcome) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // interrupted replaces any earlier outcome; otherwise the first outcome other than
            // go_on stays, so listener_ended followed by interrupted gives interrupted.
            if (outcome == ConnectionPass::Outcome::interrupted || outcome_ == ConnectionPass::Outcome::go_on) {
                outcome_ = outcome;
            }
        }
        end_all();
    }

    void failed(std::exception_ptr failure) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::move(failure);
        }
        end_all();
    }

    // After every loop has left.
    ConnectionPass::Outcome result() const {
        // Read without the mutex, so this is only called once every thread has been joined.
        if (failure_) std::rethrow_exception(failure_);
        return outcome_;
    }

    // Every loop leaves after its pass; a waiting one is woken.
    void end_all() noexcept {
        over_ = true;
        // Waking each poller makes a loop blocked in its wait return and see over() before another
        // pass.
        for (const ConnectionPass::Member& member : loops_) member.pass.poller().wake();
    }

   private:
    const std::vector<ConnectionPass::Member>& loops_;
    std::atomic<bool> over_{false};
    std::mutex mutex_;
    ConnectionPass::Outcome outcome_ = ConnectionPass::Outcome::go_on;
    std::exception_ptr failure_;
};

void run_one(const ConnectionPass::Member& member, const std::atomic<bool>& running, LoopEnding& ending) noexcept {
    try {
        while (running && !ending.over()) {
            ConnectionPass::Outcome outcome = member.pass.run(member.loop);
            if (outcome != ConnectionPass::Outcome::go_on) {
                ending.ended(outcome);
                return;
            }
        }
    } catch (...) {
        ending.failed(std::current_exception());
    }
}

}  // namespace

ConnectionPass::Outcome run_loops(const std::vector<ConnectionPass::Member>& loops, const std::atomic<bool>& running) {
    // With one loop no thread is started, and a failure leaves this function at once.
    if (loops.size() == 1) {
        while (running) {
            ConnectionPass::Outcome outcome = loops.front().pass.run(loops.front().loop);
            if (outcome != ConnectionPass::Outcome::go_on) return outcome;
        }
        return ConnectionPass::Outcome::go_on;
    }
    LoopEnding ending(loops);
    std::vector<std::thread> threads;
    // However this ends, every loop started has left before the state they run on goes.
    struct JoinAll {
        std::vector<std::thread>& threads;
        LoopEnding& ending;
        // Runs even when start_thread throws partway, so the threads already started stop and are
        // joined.
        ~JoinAll() {
            ending.end_all();
            for (std::thread& thread : threads) thread.join();
        }
    };
    {
        JoinAll join{threads, ending};
        // The first loop runs on the caller's thread, so one thread fewer is needed.
        threads.reserve(loops.size() - 1);
        for (std::size_t i = 1; i < loops.size(); ++i) {
            const ConnectionPass::Member& member = loops[i];
            threads.push_back(sys::start_thread([&member, &running, &ending] { run_one(member, running, ending); }));
        }
        // Loop 0 runs here after every other thread has been started.
        run_one(loops.front(), running, ending);
    }
    return ending.result();
}

}  // namespace tarvex
