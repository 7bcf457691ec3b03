#include "client/forward_loop.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/udp_forward.h"
#include "common/connection/connection_pass.h"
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

// The client's part of the pass both programs run (ConnectionPass): its one listener,
// and the end of the loop when that listener shows an exceptional condition; or, for a
// udp: argument, its UDP forward instead, which lives in this loop's wait.
class ForwardLoop final : public ConnectionPass::Loop {
   public:
    ForwardLoop(const ForwardArgument& target, const UdpForwardSettings& udp)
        : target_(target), literal_(literal_target(target)), connections_(poller_, report_failed_connect) {
        if (target.protocol == ForwardProtocol::udp) {
            udp_ = std::make_unique<UdpForward>(poller_, target, literal_, udp.idle, udp.limits);
            return;
        }
        listener_.emplace(*this, net::open_relay_listener(net::Family::ipv4, "127.0.0.1",
                                                          usable_port(target.local_port, "bind 127.0.0.1")));
    }

    // The listener's exceptional condition ends the loop through the end sequence; the
    // console interrupt leaves at once, as a failure, for the unhandled-failure hook.
    void run() {
        ConnectionPass::Outcome outcome = ConnectionPass::Outcome::go_on;
        while (outcome == ConnectionPass::Outcome::go_on) outcome = connections_.run(*this);
        if (outcome == ConnectionPass::Outcome::interrupted) throw ConsoleInterrupt();
        connections_.end(*this);
    }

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

}  // namespace

void run_forwarding(const ForwardArgument& target, const UdpForwardSettings& udp) {
    ForwardLoop loop(target, udp);
    loop.run();
}

}  // namespace tarvex
