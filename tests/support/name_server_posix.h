#pragma once

// Linux: a name server of the test's own on 127.0.0.1:53, inside its private network
// namespace, for the client's lookups (tests/support/isolation.h points the resolver at
// it).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/os/net.h"

namespace tarvex::test {

// A name server on 127.0.0.1:53 (UDP) for one name. AAAA queries for the name are
// answered with ::1 at once, held, or never; A queries get no address and other names
// do not exist. A held answer goes out 500 ms after its query at the earliest, and not
// before release().
class NameServer {
   public:
    enum class Answers { at_once, held, never };

    explicit NameServer(std::string name);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Empty when the server runs, else why not.
    const std::string& failure() const noexcept { return failure_; }
    // How AAAA queries for the name are answered from now on.
    void answer(Answers answers);
    void release() { released_ = true; }
    // AAAA queries for the name so far.
    int queries() const noexcept { return queries_; }

   private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        std::string bytes;
        sockaddr_storage peer;
        socklen_t peer_length;
        Clock::time_point due;
        bool held;
    };

    void serve();
    // Builds the reply to `query` into `reply`; returns how it is to be answered, nullopt
    // when the query cannot be read.
    std::optional<Answers> answer_for(const std::string& query, std::string& reply);
    void send_due_replies(int fd);

    std::string name_;
    net::Socket socket_;
    std::string failure_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    Answers answers_ = Answers::at_once;
    std::vector<Reply> replies_;
};

}  // namespace tarvex::test
