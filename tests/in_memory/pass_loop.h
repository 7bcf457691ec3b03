#pragma once

// A loop for ConnectionPass in memory, as small as the programs' own: listeners that
// hand each connection to the outbound side, toward one target each, by address (as
// the server connects) or by name (as the client does).

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "common/connection/connection_pass.h"
#include "common/log.h"
#include "common/os/net.h"

namespace tarvex::test {

class PassLoop final : public ConnectionPass::Loop {
   public:
    explicit PassLoop(ConnectionPass& pass) : pass_(pass) {}

    // A listener at 127.0.0.1:port whose connections go to `target`, or to `host` looked up.
    void listen(int port, net::Address target) { listeners_.emplace_back(*this, port, std::move(target), ""); }
    void listen_by_name(int port, const std::string& host) { listeners_.emplace_back(*this, port, std::nullopt, host); }

    void before_wait() override { ++passes; }
    double wait_seconds() override { return 1.0; }
    void watch_listeners(bool watched) override {
        for (TestListener& listener : listeners_) listener.watch(watched);
        listeners_watched = watched;
    }
    void close_listeners() override {
        for (TestListener& listener : listeners_) listener.close();
    }

    // Connections each listener took, in the order of the listeners.
    std::size_t taken(std::size_t listener) const {
        return std::next(listeners_.begin(), static_cast<long>(listener))->taken;
    }

    int passes = 0;
    bool listeners_watched = true;
    bool exceptional_ends = false;  // what a listener's exceptional condition answers

   private:
    class TestListener final : public ConnectionPass::Listener {
       public:
        TestListener(PassLoop& loop, int port, std::optional<net::Address> target, std::string host)
            : Listener(loop.pass_, net::open_relay_listener(net::Family::ipv4, "127.0.0.1", port),
                       "accept exception on port %s", std::to_string(port)),
              loop_(loop),
              target_(std::move(target)),
              host_(std::move(host)),
              port_(port) {}

        std::size_t taken = 0;

       private:
        void take(net::Accepted&& accepted) override {
            ++taken;
            log::info(log::fill("accept from %s for socket on port %s",
                                {net::describe_endpoint(accepted.peer), std::to_string(port_)}));
            if (target_) {
                loop_.pass_.outbound().connect(std::move(accepted.connection), *target_);
            } else {
                loop_.pass_.outbound().connect_by_name(std::move(accepted.connection), host_, 9090);
            }
        }
        bool exceptional() override { return !loop_.exceptional_ends; }

        PassLoop& loop_;
        std::optional<net::Address> target_;
        std::string host_;
        int port_;
    };

    ConnectionPass& pass_;
    std::list<TestListener> listeners_;  // in place while watched
};

}  // namespace tarvex::test
