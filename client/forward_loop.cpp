#include "client/forward_loop.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/udp_forward.h"
#include "common/connection/connection_pass.h"
#include "common/connection/loop_group.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr double wait_seconds_most = 1.0;

// A remote given as [IPV6], read once at start, where text that is no IPv6 address ends
// the client; nullopt for a host name, which is looked up for each connection.
std::optional<net::Address> literal_target(const ForwardArgument& target) {
    if (!target.remote_literal) return std::nullopt;
    return net::numeric_ipv6_peer(*target.remote_literal, target.remote_port.tcp_port.value_or(0));
}

// The client's part of the pass both programs run (ConnectionPass): the one listener,
// and the end of the loop when that listener shows an exceptional condition; or, for a
// udp: argument, its UDP forward instead, which lives in this loop's wait. With several
// loops each has one: the listener itself is one socket that they share.
class ForwardLoop final : public ConnectionPass::Loop {
   public:
    ForwardLoop(const ForwardArgument& target, const UdpForwardSettings& udp)
        : target_(target),
          literal_(literal_target(target)),
          connections_(poller_, report_failed_connect),
          udp_(std::make_unique<UdpForward>(poller_, target, literal_, udp.idle, udp.limits)) {}
    ForwardLoop(const ForwardArgument& target, net::Socket listener)
        : target_(target), literal_(literal_target(target)), connections_(poller_, report_failed_connect) {
        listener_.emplace(*this, std::move(listener));
    }
    ForwardLoop(const ForwardArgument& target, std::shared_ptr<net::Socket> listener, DescriptorShortage& shortage,
                int loops)
        : target_(target), literal_(literal_target(target)), connections_(poller_, report_failed_connect) {
        listener_.emplace(*this, std::move(listener));
        connections_.share_shortage(shortage, loops);
    }

    ConnectionPass::Member member() { return {connections_, *this}; }
    void wake() noexcept { poller_.wake(); }

    void before_wait() override {
        if (udp_) udp_->before_wait(sys::monotonic_seconds());
    }
    double wait_seconds() override { return wait_seconds_most; }
    void watch_listeners(bool watched) override {
        if (listener_) listener_->watch(watched);
    }
    void close_listeners() override {
        if (listener_) listener_->close();
        if (udp_) udp_->close();
    }

   private:
    class ClientListener final : public ConnectionPass::Listener {
       public:
        ClientListener(ForwardLoop& loop, net::Socket socket)
            : Listener(loop.connections_, std::move(socket), "accept exception", {}), loop_(loop) {}
        ClientListener(ForwardLoop& loop, std::shared_ptr<net::Socket> socket)
            : Listener(loop.connections_, std::move(socket), "accept exception", {}, true), loop_(loop) {}

       private:
        void take(net::Accepted&& accepted) override { loop_.take(std::move(accepted)); }
        bool exceptional() override {
            log::debug("sock in xlist");
            return false;
        }

        ForwardLoop& loop_;
    };

    void take(net::Accepted&& accepted) {
        log::debug("accept");
        log::debug(log::fill("addr: %s", {net::describe_endpoint(accepted.peer)}));
        int remote_port = 0;
        try {
            remote_port = usable_port(target_.remote_port, "connect " + bracketed_host());
        } catch (const SystemError& failure) {
            report_failed_connect(failure);
            return;  // the accepted connection closes as it goes out of scope
        }
        if (literal_) {
            // Nothing to look up: the connect starts at once, on the loop's thread.
            connections_.outbound().connect(std::move(accepted.connection), *literal_);
            return;
        }
        // The lookup starts once the records are written. Started earlier it would
        // often overlap this batch's next accept, which holds a descriptor for a
        // moment even when nothing waits: at the descriptor limit it would then fail
        // as an unknown name.
        connections_.outbound().connect_by_name(std::move(accepted.connection), target_.remote_host, remote_port);
    }

    // "[db.example]", or a literal as it was given, "[fe80::1%eth0]".
    std::string bracketed_host() const {
        return target_.remote_literal ? target_.remote_host : "[" + target_.remote_host + "]";
    }

    static void report_failed_connect(const SystemError& failure) {
        log::error("failed to connect to remote ipv6 socket", &failure);
    }

    const ForwardArgument& target_;
    std::optional<net::Address> literal_;
    Poller poller_;
    ConnectionPass connections_;
    std::optional<ClientListener> listener_;
    std::unique_ptr<UdpForward> udp_;
};

// The loops, each on a thread of its own but the first: a udp: argument's forward lives
// in one loop, as every datagram comes to its one local socket.
std::vector<std::unique_ptr<ForwardLoop>> forward_loops_for(const ForwardArgument& target,
                                                            const UdpForwardSettings& udp, int loops,
                                                            DescriptorShortage& shortage) {
    std::vector<std::unique_ptr<ForwardLoop>> forward_loops;
    if (target.protocol == ForwardProtocol::udp) {
        forward_loops.push_back(std::make_unique<ForwardLoop>(target, udp));
        return forward_loops;
    }
    literal_target(target);  // a literal that is no IPv6 address ends the client before the bind
    net::Socket listener =
        net::open_relay_listener(net::Family::ipv4, "127.0.0.1", usable_port(target.local_port, "bind 127.0.0.1"));
    if (loops == 1) {
        forward_loops.push_back(std::make_unique<ForwardLoop>(target, std::move(listener)));
        return forward_loops;
    }
    auto shared = std::make_shared<net::Socket>(std::move(listener));
    for (int i = 0; i < loops; ++i)
        forward_loops.push_back(std::make_unique<ForwardLoop>(target, shared, shortage, loops));
    return forward_loops;  // the loops hold the listener alone: the last to let it go closes it
}

}  // namespace

void run_forwarding(const ForwardArgument& target, const UdpForwardSettings& udp, int loops) {
    DescriptorShortage shortage;
    std::vector<std::unique_ptr<ForwardLoop>> forward_loops = forward_loops_for(target, udp, loops, shortage);
    if (forward_loops.size() > 1) {
        shortage.wake_loops = [&forward_loops] {
            for (const std::unique_ptr<ForwardLoop>& loop : forward_loops) loop->wake();
        };
    }
    std::vector<ConnectionPass::Member> members;
    for (const std::unique_ptr<ForwardLoop>& loop : forward_loops) members.push_back(loop->member());
    // The listener's exceptional condition ends the loops through the end sequence; the
    // console interrupt leaves at once, as a failure, for the unhandled-failure hook.
    std::atomic<bool> running{true};
    if (run_loops(members, running) == ConnectionPass::Outcome::interrupted) throw ConsoleInterrupt();
    ConnectionPass::end(members);
}

}  // namespace tarvex
