#include "common/connection/resolver.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

struct Request {
    std::uint64_t id;
    std::string host;
    int port;
};

}  // namespace

// Outlives the Resolver while its thread is inside a lookup.
struct Resolver::Shared {
    std::mutex mutex;
    std::condition_variable work_arrived;
    std::deque<Request> requests;
    std::vector<Answer> answers;
    std::atomic<bool> answered{false};
    std::condition_variable woken;
    Poller* poller = nullptr;  // null once the Resolver is gone
    Lookup lookup;
    bool waking = false;  // the thread is waking the poller
    bool thread_started = false;

    // Takes the first request and every other that waits for the same name and port.
    std::vector<Request> next_batch(std::unique_lock<std::mutex>& lock) {
        work_arrived.wait(lock, [this] { return !requests.empty() || poller == nullptr; });
        std::vector<Request> batch;
        if (poller == nullptr) return batch;
        batch.push_back(std::move(requests.front()));
        requests.pop_front();
        for (auto request = requests.begin(); request != requests.end();) {
            if (request->host == batch.front().host && request->port == batch.front().port) {
                batch.push_back(std::move(*request));
                request = requests.erase(request);
            } else {
                ++request;
            }
        }
        return batch;
    }

    static void serve(const std::shared_ptr<Shared>& shared) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (;;) {
            std::vector<Request> batch = shared->next_batch(lock);
            if (batch.empty()) return;
            lock.unlock();
            Answer answer;
            try {
                answer.address = shared->lookup(batch.front().host, batch.front().port);
            } catch (...) {
                answer.failure = std::current_exception();
            }
            lock.lock();
            if (shared->poller == nullptr) return;
            for (const Request& request : batch) {
                answer.id = request.id;
                shared->answers.push_back(answer);
            }
            shared->answered = true;
            // The wake goes out with the lock released, so a loop that comes for its
            // answers does not wait for it; the Resolver waits instead, if it goes away
            // meanwhile.
            Poller* poller = shared->poller;
            shared->waking = true;
            lock.unlock();
            poller->wake();
            lock.lock();
            shared->waking = false;
            shared->woken.notify_all();
        }
    }
};

Resolver::Resolver(Poller& poller, Lookup lookup) : shared_(std::make_shared<Shared>()) {
    shared_->poller = &poller;
    shared_->lookup = std::move(lookup);
}

Resolver::~Resolver() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->poller = nullptr;
    shared_->requests.clear();
    shared_->work_arrived.notify_all();
    shared_->woken.wait(lock, [this] { return !shared_->waking; });
}

void Resolver::request(std::uint64_t id, const std::string& host, int port) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->thread_started) {
            try {
                sys::run_detached([shared = shared_] { Shared::serve(shared); });
            } catch (const SystemError&) {
                // Answered as a failed lookup, like any other; the next request tries again.
                shared_->answers.push_back({id, std::nullopt, std::current_exception()});
                shared_->answered = true;
                shared_->poller->wake();
                return;
            }
            shared_->thread_started = true;
        }
        shared_->requests.push_back({id, host, port});
    }
    // Outside the lock, so the thread does not wake only to wait for it.
    shared_->work_arrived.notify_one();
}

std::vector<Resolver::Answer> Resolver::take_answers() {
    std::vector<Answer> taken;
    if (!shared_->answered.load(std::memory_order_acquire)) return taken;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    taken.swap(shared_->answers);
    shared_->answered = false;
    return taken;
}

}  // namespace tarvex
