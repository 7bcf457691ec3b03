#include "client/forward_loop.h"

#include <cerrno>

#include "common/connection/accept_guard.h"
#include "common/connection/outbound.h"
#include "common/connection/relay.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr double wait_seconds = 1.0;
constexpr std::uint64_t listener_token = listener_token_flag;
constexpr Interest listener_interest{true, false, true};

// The port for the socket call that `where` names ("bind 127.0.0.1"). One outside the
// TCP range fails here as the socket layer fails it, naming the value as it was given,
// which may not fit any integer type.
int usable_port(const PortArgument& port, const std::string& where) {
    if (!port.tcp_port) throw SystemError(where + ":" + port.decimal + ": port must be 0-65535", EINVAL);
    return *port.tcp_port;
}

class ForwardLoop {
   public:
    explicit ForwardLoop(const ForwardArgument& target)
        : target_(target),
          listener_(net::open_relay_listener(net::Family::ipv4, "127.0.0.1",
                                             usable_port(target.local_port, "bind 127.0.0.1"))),
          relay_(poller_),
          outbound_(poller_, relay_, report_failed_connect) {
        poller_.watch(listener_, listener_token, listener_interest);
    }

    void run() {
        for (;;) {
            if (sys::take_log_reopen_request()) log::reopen_file();
            if (accept_guard_.resume_due(sys::monotonic_seconds())) {
                poller_.watch(listener_, listener_token, listener_interest);
            }
            const std::vector<Readiness>& ready = poller_.wait(wait_seconds);
            Readiness listener_ready = readiness_of_listener(ready);
            if (listener_ready.readable && !accept_guard_.paused()) accept_waiting();
            if (listener_ready.exceptional) {
                log::debug("sock in xlist");
                break;
            }
            outbound_.serve(ready);
            if (outbound_.take_exhaustion()) accept_guard_.pause();
            if (accept_guard_.paused()) poller_.forget(listener_);
            relay_.serve(ready);
        }
        log::debug("exited loop");
        log::info("shutting down listening sockets");
        poller_.forget_closing(listener_);
        listener_.close();
        outbound_.close_all();
        log::info("shutting down socket pairs");
        relay_.close_all();
    }

   private:
    static Readiness readiness_of_listener(const std::vector<Readiness>& ready) {
        for (const Readiness& readiness : ready) {
            if (readiness.token == listener_token) return readiness;
        }
        return {};
    }

    void accept_waiting() {
        accept_guard_.accept_waiting(listener_, "accept exception", {}, [this](net::Accepted&& accepted) {
            log::debug("accept");
            log::debug(log::fill("addr: %s", {net::describe_endpoint(accepted.peer)}));
            int remote_port = 0;
            try {
                remote_port = usable_port(target_.remote_port, "connect [" + target_.remote_host + "]");
            } catch (const SystemError& failure) {
                report_failed_connect(failure);
                return;  // the accepted connection closes as it goes out of scope
            }
            // The lookup starts once the records are written. Started earlier it would
            // often overlap this batch's next accept, which holds a descriptor for a
            // moment even when nothing waits: at the descriptor limit it would then fail
            // as an unknown name.
            outbound_.connect_by_name(std::move(accepted.connection), target_.remote_host, remote_port);
        });
    }

    static void report_failed_connect(const SystemError& failure) {
        log::error("failed to connect to remote ipv6 socket", &failure);
    }

    const ForwardArgument& target_;
    Poller poller_;
    net::Socket listener_;
    PairRelay relay_;
    OutboundConnections outbound_;
    AcceptGuard accept_guard_;
};

}  // namespace

void run_forwarding(const ForwardArgument& target) {
    ForwardLoop loop(target);
    loop.run();
}

}  // namespace tarvex
