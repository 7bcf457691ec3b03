#include "server/main_loop.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/connection/connection_pass.h"
#include "common/connection/loop_group.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/service.h"
#include "common/os/system.h"
#include "server/bridge_set.h"
#include "server/client_admission.h"
#include "server/proxy_header.h"
#include "server/source_address.h"

namespace tarvex {

namespace {

constexpr double wait_seconds_most = 1.0;

// What the loops of one run() share: the operator's say on clients, counted over all
// loops, and the process's descriptor shortage. Nothing of the relay.
struct SharedAdmission {
    SharedAdmission(const BridgeSettings& bridge_settings, const SourceMapping& source_mapping)
        : settings(bridge_settings), sources(source_mapping), admission(settings, sys::descriptor_limit()) {}

    const BridgeSettings& settings;
    const SourceMapping& sources;
    ClientAdmission admission;
    RefusalRecords refused_outside;
    RefusalRecords network_full;
    DescriptorShortage shortage;
};

}  // namespace

// One loop of the server: the pass both programs run (ConnectionPass) over the
// connections it accepted on the bridges. The scanning loop also runs the bridge set's
// scans before its wait; the others follow the set.
class BridgeLoop final : public ConnectionPass::Loop, public BridgeSet::ScanningLoop {
    // A bridge as this loop accepts on it, registered with its wait under itself.
    class BridgeListener final : public ConnectionPass::Listener {
       public:
        BridgeListener(BridgeLoop& loop, const Bridge& bridge)
            : Listener(loop.connections_, bridge.socket, "accept exception on port %s", std::to_string(bridge.port),
                       loop.several_loops_),
              id(bridge.id),
              port(bridge.port),
              loop_(loop) {}

        const std::uint64_t id;
        const int port;

       private:
        void take(net::Accepted&& accepted) override { loop_.take(port, std::move(accepted)); }
        bool exceptional() override {
            log::debug("listening socket in xlist");
            return true;
        }

        BridgeLoop& loop_;
    };

   public:
    BridgeLoop(SharedAdmission& shared, int loops)
        : shared_(shared),
          several_loops_(loops > 1),
          connections_(poller_, [this](const SystemError& failure) { report_failed_connect(failure); }) {
        if (several_loops_) connections_.share_shortage(shared_.shortage, loops);
    }

    Poller& poller() noexcept { return poller_; }
    ConnectionPass::Member member() { return {connections_, *this}; }
    // The set this loop accepts on; `scanning`: this loop runs its scans.
    void follow(BridgeSet& bridges, bool scanning) {
        bridges_ = &bridges;
        scanning_ = scanning;
    }
    // The pairs it relays now, as its last pass left them; from any thread.
    std::size_t relayed() const noexcept { return relayed_; }
    std::size_t relayed_here() const noexcept { return connections_.pairs(); }

    void before_wait() override {
        relayed_ = connections_.pairs();
        if (scanning_) bridges_->before_wait();
        follow_bridges();
    }

    double wait_seconds() override { return scanning_ ? bridges_->wait_seconds() : wait_seconds_most; }

    void watch_listeners(bool watched) override {
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) listener->watch(watched);
    }

    void close_listeners() override {
        if (scanning_) bridges_->close_all();
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) listener->close();
        listen_socks.clear();
    }

    void bridge_opened(const std::shared_ptr<const Bridge>& bridge) override {
        listen_socks.push_back(std::make_unique<BridgeListener>(*this, *bridge));
    }

    void bridge_closed(std::uint64_t id) override {
        auto found = std::find_if(listen_socks.begin(), listen_socks.end(),
                                  [id](const std::unique_ptr<BridgeListener>& listener) { return listener->id == id; });
        if (found == listen_socks.end()) return;
        std::unique_ptr<BridgeListener> listener = std::move(*found);
        listen_socks.erase(found);
        listener->close();
    }

   private:
    // The set's bridges since this loop last looked: those it no longer has leave this
    // wait (the last loop to let one go closes it), new ones join it. The scanning loop
    // was told of each at once and finds nothing to do here.
    void follow_bridges() {
        std::uint64_t version = bridges_->version();
        if (version == seen_version_) return;
        seen_version_ = version;
        BridgeSet::Bridges open = bridges_->bridges();
        std::vector<std::uint64_t> gone;
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) {
            bool kept = std::any_of(open.begin(), open.end(), [&](const std::shared_ptr<const Bridge>& bridge) {
                return bridge->id == listener->id;
            });
            if (!kept) gone.push_back(listener->id);
        }
        for (std::uint64_t id : gone) bridge_closed(id);
        for (const std::shared_ptr<const Bridge>& bridge : open) {
            bool have = std::any_of(
                listen_socks.begin(), listen_socks.end(),
                [&](const std::unique_ptr<BridgeListener>& listener) { return listener->id == bridge->id; });
            if (!have) bridge_opened(bridge);
        }
    }

    void take(int port, net::Accepted&& accepted) {
        // Refused before its accept record, so that a flood of refusals writes one a second.
        std::optional<ConnectionHold> hold = admit(accepted.peer, port);
        if (!hold) return;
        log::info(log::fill("accept from %s for socket on port %s",
                            {net::describe_endpoint(accepted.peer), std::to_string(port)}));
        std::optional<std::string> header = proxy_header_for(accepted, port);
        if (!header) return;
        std::optional<net::Address> source = source_for(accepted.peer);
        OutboundConnections::Extras extras{std::move(*hold), std::move(*header)};
        connections_.outbound().connect(std::move(accepted.connection),
                                        net::numeric_address(net::Family::ipv4, "127.0.0.1", port),
                                        source ? &*source : nullptr, std::move(extras));
    }

    // The operator's say on a new client (ClientAdmission): the hold to keep for the
    // connection's life, or nullopt when it is refused (its connection is then closed
    // here, without a connect to the service).
    std::optional<ConnectionHold> admit(const net::Endpoint& client, int port) {
        ClientAdmission::Decision decision = shared_.admission.admit(client.octets, client.scope_id);
        double now = sys::monotonic_seconds();
        switch (decision.verdict) {
            case ClientAdmission::Verdict::admitted: return std::move(decision.hold);
            case ClientAdmission::Verdict::outside_allowed:
                shared_.refused_outside.refused(
                    "refused %s for socket on port %s: outside every allowed prefix (%s more since the last such "
                    "record)",
                    net::describe_endpoint(client), port, now);
                break;
            case ClientAdmission::Verdict::network_full:
                shared_.network_full.refused(
                    "refused %s for socket on port %s: its network has reached the connection limit (%s more since "
                    "the last such record)",
                    net::describe_endpoint(client), port, now);
                break;
        }
        return std::nullopt;
    }

    // The PROXY header for a connection to a service that reads one, else "". Nullopt
    // when the address the client reached cannot be read: the connection has ended.
    std::optional<std::string> proxy_header_for(const net::Accepted& accepted, int port) const {
        auto found = shared_.settings.proxy_ports.find(port);
        if (found == shared_.settings.proxy_ports.end()) return std::string();
        net::Endpoint bridge;
        try {
            bridge = net::local_endpoint(accepted.connection);
        } catch (const SystemError& failure) {
            log::debug("accepted connection ended before its PROXY header");
            return std::nullopt;
        }
        return proxy_header(found->second, {accepted.peer.octets, accepted.peer.port, bridge.octets, bridge.port});
    }

    // The address that the service sees this client come from (SourceMapping): none of
    // the server's choosing when that is 127.0.0.1, whose connections come from 127.0.0.1
    // as any local program's do.
    std::optional<net::Address> source_for(const net::Endpoint& client) const {
        Ipv4Octets source = shared_.sources.source_for(client.octets);
        if (source == Ipv4Octets{127, 0, 0, 1}) return std::nullopt;
        return net::ipv4_address(source, 0);
    }

    void report_failed_connect(const SystemError& failure) {
        log::error(
            log::fill("failed to connect to local ipv4 socket. errno is %s", {std::to_string(failure.system_error())}));
        if (const auto* bind = dynamic_cast<const SourceBindError*>(&failure)) {
            log::error(log::fill("cannot bind the source address %s of a bridged client. errno is %s",
                                 {bind->address(), std::to_string(failure.system_error())}));
        }
        if (net::is_connection_refused(failure)) bridges_->connect_refused();  // the service may have gone
    }

    SharedAdmission& shared_;
    const bool several_loops_;
    Poller poller_;
    ConnectionPass connections_;
    BridgeSet* bridges_ = nullptr;
    bool scanning_ = false;
    std::uint64_t seen_version_ = 0;
    std::atomic<std::size_t> relayed_{0};
    // This loop's listener of each bridge, in the order they opened; each stays in
    // place while the wait holds it.
    std::vector<std::unique_ptr<BridgeListener>> listen_socks;
};

MainLoop::MainLoop(PortScanner scanner, SupervisorReport::Send supervisor, BridgeSettings settings,
                   SourceMapping sources, int loops)
    : scanner_(std::move(scanner)),
      supervisor_(supervisor ? std::move(supervisor) : service::notify_supervisor),
      settings_(std::move(settings)),
      sources_(sources),
      loops_(std::max(loops, 1)) {}

void MainLoop::run() {
    SharedAdmission shared(settings_, sources_);
    bool several = loops_ > 1;
    std::vector<std::unique_ptr<BridgeLoop>> loops;
    for (int i = 0; i < loops_; ++i) loops.push_back(std::make_unique<BridgeLoop>(shared, loops_));
    shared.shortage.wake_loops = [&loops] {
        for (const std::unique_ptr<BridgeLoop>& loop : loops) loop->poller().wake();
    };
    {
        std::lock_guard<std::mutex> lock(waking_);
        for (const std::unique_ptr<BridgeLoop>& loop : loops) pollers_.push_back(&loop->poller());
    }
    // However run() ends, stop() and refresh() no longer reach these pollers after it.
    struct Unpublish {
        MainLoop& loop;
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(loop.waking_);
            loop.pollers_.clear();
        }
    } unpublish{*this};
    BridgeLoop& scanning = *loops.front();
    auto connections = [&loops] {
        std::size_t relayed = loops.front()->relayed_here();
        for (std::size_t i = 1; i < loops.size(); ++i) relayed += loops[i]->relayed();
        return relayed;
    };
    std::function<void()> tell_loops;
    if (several) {
        tell_loops = [&loops] {
            for (std::size_t i = 1; i < loops.size(); ++i) loops[i]->poller().wake();
        };
    }
    BridgeSet bridges(scanner_, supervisor_, settings_, sources_, _refresh, scanning.poller(), scanning, connections,
                      std::move(tell_loops));
    for (const std::unique_ptr<BridgeLoop>& loop : loops) loop->follow(bridges, loop == loops.front());
    // Also when a console interrupt or a failure ends the loop.
    struct ReportStopping {
        BridgeSet& bridges;
        ~ReportStopping() { bridges.report_stopping(); }
    } stopping{bridges};
    std::vector<ConnectionPass::Member> members;
    for (const std::unique_ptr<BridgeLoop>& loop : loops) members.push_back(loop->member());
    _run = true;
    // The one way the console interrupt leaves: straight out, without the end sequence.
    if (run_loops(members, _run) == ConnectionPass::Outcome::interrupted) throw ConsoleInterrupt();
    bridges.report_stopping();
    ConnectionPass::end(members);
}

void MainLoop::refresh() noexcept {
    _refresh = true;
    wake();
}

void MainLoop::stop() noexcept {
    _run = false;
    std::lock_guard<std::mutex> lock(waking_);
    for (Poller* poller : pollers_) poller->wake();
}

void MainLoop::wake() noexcept {
    std::lock_guard<std::mutex> lock(waking_);
    if (!pollers_.empty()) pollers_.front()->wake();
}

}  // namespace tarvex
