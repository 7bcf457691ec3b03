#include "server/main_loop.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/connection/connection_pass.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/service.h"
#include "common/os/system.h"
#include "server/bridge_plan.h"
#include "server/client_admission.h"
#include "server/listener_events.h"
#include "server/proxy_header.h"
#include "server/relisten_schedule.h"
#include "server/source_address.h"
#include "server/udp_bridge.h"

namespace tarvex {

namespace {

constexpr double wait_seconds_most = 1.0;
constexpr double idle_sleep_seconds = 0.1;
constexpr double scan_retry_seconds = 1.0;

std::string list_text(const std::vector<int>& ports) {
    std::string text = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
    return text + "]";
}

std::string set_text(const std::set<int>& ports) {
    std::string text = "{";
    bool first = true;
    for (int port : ports) {
        text += (first ? "" : ", ") + std::to_string(port);
        first = false;
    }
    return text + "}";
}

}  // namespace

// The working state of one call of run(): the bridges and their scans. The pass itself
// is the one both programs run (ConnectionPass).
class BridgePass final : public ConnectionPass::Loop {
    // A bridge listener, registered with the wait under itself.
    class BridgeListener final : public ConnectionPass::Listener {
       public:
        BridgeListener(BridgePass& bridges, net::Socket socket, int listening_port, bool loopback)
            : Listener(bridges.connections_, std::move(socket), "accept exception on port %s",
                       std::to_string(listening_port)),
              port(listening_port),
              on_loopback(loopback),
              bridges_(bridges) {}

        const int port;
        const bool on_loopback;  // bound to ::1: 127.0.0.1 reaches a loopback-only listener, or none

       private:
        void take(net::Accepted&& accepted) override { bridges_.take(port, std::move(accepted)); }
        bool exceptional() override {
            log::debug("listening socket in xlist");
            return true;
        }

        BridgePass& bridges_;
    };

    // The OS's word that a listener ended, registered with the wait under itself.
    class ListenerNotices final : public ReadyHandler {
       public:
        explicit ListenerNotices(BridgePass& bridges) : bridges_(bridges) {}
        void ready(const Readiness& readiness) override {
            if (readiness.readable) bridges_.drain_listener_events();
        }

       private:
        BridgePass& bridges_;
    };

   public:
    // The loop's own: `settings`, the operator's options; `sources`, where bridged clients
    // come from; `refresh`, its _refresh (a scan asked for, cleared by each scan).
    BridgePass(const PortScanner& scanner, const SupervisorReport::Send& supervisor, const BridgeSettings& settings,
               const SourceMapping& sources, std::atomic<bool>& refresh, Poller& poller)
        : scanner_(scanner),
          settings_(settings),
          sources_(sources),
          refresh_(refresh),
          poller_(poller),
          connections_(poller_, [this](const SystemError& failure) { report_failed_connect(failure); }),
          supervisor_(supervisor),
          admission_(settings_, sys::descriptor_limit()),
          udp_(poller_, sources_, settings_.allowed, udp_idle_times(settings_),
               udp_flow_limits(settings_, sys::descriptor_limit())),
          listener_notices_(*this) {
        open_listener_events();
    }

    // A listener's exceptional condition does not end the server; the console interrupt does.
    bool interrupted_pass() { return connections_.run(*this) == ConnectionPass::Outcome::interrupted; }
    void end_sequence() { connections_.end(*this); }
    // Tells the service manager that the loop is ending, however it ends.
    void report_stopping() { supervisor_.stopping(); }

    // The server's part of the pass.
    void before_wait() override {
        double t = sys::monotonic_seconds();
        look_for_ended_listeners(t);
        bool steady_due = t - t_last_check > scan_due_after() || refresh_ || listener_ended_;
        if (steady_due) {
            scan(t);
        } else if (relisten_.due(t)) {
            follow_closed_ports(t);
        }
        udp_.before_wait(t);
        supervisor_.pass(figures(), t);
    }

    // Wake when the next scan falls due, not up to a wait later. With no listeners and no
    // pairs there is nothing to wait for but a wake-up: the loop idles in short waits
    // instead. The looks at a port whose bridge closed come a millisecond apart at the
    // closest, the readiness wait's resolution.
    double wait_seconds() override {
        double now = sys::monotonic_seconds();
        double until_scan = listener_ended_ ? 0 : t_last_check + scan_due_after() - now;
        double longest = poller_.empty() ? idle_sleep_seconds : wait_seconds_most;
        double until_relisten = relisten_.next_look() - now;
        double until_look = events_ ? events_->next_look() - now : longest;
        return std::min({std::clamp(until_scan + 0.002, 0.002, longest),
                         std::clamp(until_relisten + 0.001, 0.001, longest),
                         std::clamp(until_look + 0.001, 0.001, longest)});
    }

    void watch_listeners(bool watched) override {
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) listener->watch(watched);
    }

    void close_listeners() override {
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) listener->close();
        listen_socks.clear();
        udp_.close_all();
        drop_listener_events();
    }

   private:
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

    // The ports whose bridge closed, at the time their schedule gives: where the scanner can
    // look up one port, each is looked up, and the listing follows once one of them has
    // been back for the settle time; else the listing itself.
    void follow_closed_ports(double t) {
        if (!scanner_.reaches_listener) {
            scan(t, true);
            return;
        }
        bool settled = false;
        try {
            for (int port : relisten_.followed_ports()) {
                if (scanner_.reaches_listener(port)) settled = relisten_.may_open(port, t) || settled;
            }
        } catch (const SystemError& failure) {
            // The steady scan a second on tries again, and says so if it cannot either.
            if (!net::is_descriptor_exhaustion(failure)) throw;
            relisten_.stop_following();
            return;
        }
        relisten_.looked(t, true, [](int) { return false; });
        if (settled) {
            scan(t);
        } else {
            drop_returned_ports();
        }
    }

    // A port looked at no more leaves the kernel's filter too.
    void drop_returned_ports() {
        if (!events_) return;
        std::vector<int> bridged = bridged_ports();
        std::vector<int> watched = with_returning_ports(bridged);
        if (watched == followed_ports_) return;
        try {
            events_->follow(watched, followed_cookies_);
        } catch (const SystemError& failure) {
            give_up_listener_events(failure);
            return;
        }
        followed_ports_ = std::move(watched);
    }

    // The ports with a bridge of either protocol, ascending.
    std::vector<int> bridged_ports() const {
        std::vector<int> bridged = udp_.ports();
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) bridged.push_back(listener->port);
        std::sort(bridged.begin(), bridged.end());
        bridged.erase(std::unique(bridged.begin(), bridged.end()), bridged.end());
        return bridged;
    }

    // `bridged` (ascending) with the ports whose bridge closed and that are looked at.
    std::vector<int> with_returning_ports(const std::vector<int>& bridged) const {
        std::vector<int> watched;
        std::vector<int> returning = relisten_.followed_ports();
        std::set_union(bridged.begin(), bridged.end(), returning.begin(), returning.end(), std::back_inserter(watched));
        return watched;
    }

    // `for_relisten`: only the schedule of ports whose bridge closed asked for this one.
    void scan(double t, bool for_relisten = false) {
        log::debug("scanning for listening port changes");
        scan_asked_ = false;
        listener_ended_ = false;
        ListeningPorts ports;
        try {
            ports = scanner_.list();
        } catch (const SystemError& failure) {
            // Out of descriptors the scanner cannot even ask the OS; like accept, the loop
            // keeps serving and tries again a second later instead of ending.
            if (!net::is_descriptor_exhaustion(failure)) throw;
            log::error("scan exception - trying again in a second", &failure);
            refresh_ = false;
            t_last_check = retry_time(t);
            relisten_.stop_following();  // listings that fail, one record each, wait a second too
            close_bridges_of_ended_listeners(t);
            return;
        }
        ended_listeners_.clear();  // the listing tells what is left
        log::debug(log::fill("ipv4: %s ipv6: %s", {list_text(ports.ipv4), list_text(ports.ipv6)}));
        std::set<int> ipv4_only = ipv4_only_ports(ports);
        std::set<int> ipv6_only = ipv6_only_ports(ports);
        log::debug(log::fill("ipv4-only: %s ipv6-only: %s", {set_text(ipv4_only), set_text(ipv6_only)}));
        bool opened_all = open_new_listeners(plan_bridges(ports, {}, settings_.ports), t);
        opened_all = udp_.follow_listing(ports, plan_udp_bridges(ports, {}, settings_.ports)) && opened_all;
        std::set<int> closed = close_stale_listeners(ipv6_only, ports, t);
        // A bridge closed while its port still has IPv4 listeners: its service moved.
        bool moved = std::any_of(closed.begin(), closed.end(), [&](int port) {
            return std::binary_search(ports.ipv4.begin(), ports.ipv4.end(), port);
        });
        shorten_ignore_list(ipv4_only);
        // A closed bridge's port needs no more looks once it has a bridge again, is ignored,
        // or has an IPv6 listener that is not the bridge closed just now.
        relisten_.looked(t, for_relisten, [&](int port) {
            return has_listener(port) || failed_ports.count(port) ||
                   (std::binary_search(ports.ipv6.begin(), ports.ipv6.end(), port) && !closed.count(port));
        });
        follow_bridged_listeners(ports);
        // A bridge closed because its service moved opens again where it now is at once.
        refresh_ = moved;
        t_last_check = opened_all ? t : retry_time(t);
        supervisor_.scanned(figures(), t);
    }

    BridgeFigures figures() const {
        BridgeFigures counted;
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) {
            ++(listener->on_loopback ? counted.on_loopback : counted.on_all_addresses);
        }
        counted.connections = connections_.pairs();
        counted.udp_bridges = udp_.bridges();
        counted.udp_flows = udp_.flows();
        return counted;
    }

    // Seconds after the last scan when the next is due: the scanner's period, or at most a
    // second once a refused connect has told that a service may have gone. Not sooner, so
    // that peers hammering a gone service cannot keep the loop scanning.
    double scan_due_after() const {
        double period = scanner_.period_seconds;
        return scan_asked_ ? std::min(period, scan_retry_seconds) : period;
    }

    // The start of a scan period that makes the next scan due about a second after t.
    double retry_time(double t) const { return t - scanner_.period_seconds + scan_retry_seconds; }

    // Opens the bridges that are missing. False when descriptors or buffers ran out: the
    // rest waits for the next scan, which comes about a second later.
    bool open_new_listeners(const std::vector<PortPlan>& plan, double t) {
        for (const PortPlan& entry : plan) {
            int port = entry.port;
            if (!opens_bridge(entry.action) || failed_ports.count(port) || has_listener(port)) continue;
            if (!relisten_.may_open(port, t)) continue;
            log::info(log::fill("found new ipv4-only port %s", {std::to_string(port)}));
            bool on_loopback = entry.action == PortAction::bridge_on_loopback;
            try {
                listen_socks.push_back(std::make_unique<BridgeListener>(
                    *this, net::open_relay_listener(net::Family::ipv6, on_loopback ? "::1" : "::", port), port,
                    on_loopback));
                log::debug(log::fill("listening on port %s", {std::to_string(port)}));
            } catch (const SystemError& failure) {
                // A shortage passes; a port that is taken or forbidden stays so.
                if (net::is_descriptor_exhaustion(failure)) {
                    log::error("scan exception - trying again in a second", &failure);
                    return false;
                }
                log::error(log::fill("bind/listen exception - adding port %s to ignore list", {std::to_string(port)}),
                           &failure);
                failed_ports.insert(port);
            }
        }
        return true;
    }

    // Closes the bridges whose IPv4 service has gone, and those whose service moved
    // between loopback only and other addresses; returns their ports. Where the OS tells
    // of listeners that end, a closed bridge's port is looked at again soon and often: its
    // service may be listening anew within milliseconds.
    std::set<int> close_stale_listeners(const std::set<int>& ipv6_only, const ListeningPorts& ports, double t) {
        std::set<int> closed;
        for (auto listener = listen_socks.begin(); listener != listen_socks.end();) {
            int port = (*listener)->port;
            bool stale = ipv6_only.count(port) > 0;
            bool still_served = std::binary_search(ports.ipv4.begin(), ports.ipv4.end(), port);
            bool scope_changed = still_served && (*listener)->on_loopback != bridge_on_loopback(ports, port);
            if (!stale && !scope_changed) {
                ++listener;
                continue;
            }
            std::string port_text = std::to_string(port);
            if (stale) {
                log::info(log::fill("detected stale ipv6-only port %s", {port_text}));
            } else {
                log::info(log::fill("port %s changed scope - reopening its bridge", {port_text}));
            }
            closed.insert(port);
            if (events_) relisten_.bridge_closed(port, t);
            (*listener)->close();
            listener = listen_socks.erase(listener);
        }
        return closed;
    }

    // Without a listing (no descriptor for one), a bridge every listener of whose port,
    // as the last listing named them, the kernel has reported ended lets go of its port
    // all the same: its service has gone, and one that listens again is bridged at the
    // first listing that can be had.
    void close_bridges_of_ended_listeners(double t) {
        if (ended_listeners_.empty()) return;
        for (auto listener = listen_socks.begin(); listener != listen_socks.end();) {
            int port = (*listener)->port;
            auto followed = followed_listeners_.find(port);
            bool ended = followed != followed_listeners_.end() && !followed->second.empty() &&
                         std::all_of(followed->second.begin(), followed->second.end(),
                                     [&](std::uint64_t cookie) { return ended_listeners_.count(cookie) > 0; });
            if (!ended) {
                ++listener;
                continue;
            }
            log::info(log::fill("detected stale ipv6-only port %s", {std::to_string(port)}));
            relisten_.bridge_closed(port, t);
            followed_listeners_.erase(followed);
            (*listener)->close();
            listener = listen_socks.erase(listener);
        }
    }

    void shorten_ignore_list(const std::set<int>& ipv4_only) {
        for (auto port = failed_ports.begin(); port != failed_ports.end();) {
            if (ipv4_only.count(*port)) {
                ++port;
                continue;
            }
            log::info(log::fill("port %s no longer ipv4-only, removing from ignore list", {std::to_string(*port)}));
            port = failed_ports.erase(port);
        }
    }

    // The operator's say on a new client (ClientAdmission): the hold to keep for the
    // connection's life, or nullopt when it is refused (its connection is then closed
    // here, without a connect to the service).
    std::optional<ConnectionHold> admit(const net::Endpoint& client, int port) {
        ClientAdmission::Decision decision = admission_.admit(client.octets, client.scope_id);
        double now = sys::monotonic_seconds();
        switch (decision.verdict) {
            case ClientAdmission::Verdict::admitted: return std::move(decision.hold);
            case ClientAdmission::Verdict::outside_allowed:
                refused_outside_.refused(
                    "refused %s for socket on port %s: outside every allowed prefix (%s more since the last such "
                    "record)",
                    net::describe_endpoint(client), port, now);
                break;
            case ClientAdmission::Verdict::network_full:
                network_full_.refused(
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
        auto found = settings_.proxy_ports.find(port);
        if (found == settings_.proxy_ports.end()) return std::string();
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
        Ipv4Octets source = sources_.source_for(client.octets);
        if (source == Ipv4Octets{127, 0, 0, 1}) return std::nullopt;
        return net::ipv4_address(source, 0);
    }

    // The OS's word that a listener ended, watched beside the bridges. Without it (none on
    // this OS, or refused) the scans alone follow the services.
    void open_listener_events() {
        if (!scanner_.listener_events) return;
        events_ = scanner_.listener_events();
        if (!events_) return;
        try {
            poller_.watch(events_->socket(), listener_notices_, {.read = true});
        } catch (const SystemError& failure) {
            give_up_listener_events(failure);
        }
    }

    void drain_listener_events() {
        try {
            bool ended = events_->drain();
            for (std::uint64_t cookie : events_->take_ended()) ended_listeners_.insert(cookie);
            if (!ended) return;
            log::debug("a bridged port's listener ended - scanning at once");
            listener_ended_ = true;
        } catch (const SystemError& failure) {
            give_up_listener_events(failure);
        }
    }

    // Where listings stand in for the OS's word (ListenerEvents::next_look), the look that
    // is due.
    void look_for_ended_listeners(double t) {
        if (!events_ || t < events_->next_look()) return;
        try {
            bool ended = events_->look();
            for (std::uint64_t cookie : events_->take_ended()) ended_listeners_.insert(cookie);
            if (!ended) return;
            log::debug("a bridged port's listener ended - scanning at once");
            listener_ended_ = true;
        } catch (const SystemError& failure) {
            give_up_listener_events(failure);
        }
    }

    // After a scan the word that matters is that of the IPv4 listeners on the ports that
    // now have a bridge, as this listing names them. The ports whose bridge closed stay in
    // the kernel's filter while they are looked at: a service that flaps then costs no new
    // filter at each close and return (the kernel compiles each), and the end of its new
    // listener is heard from the listing on.
    void follow_bridged_listeners(const ListeningPorts& ports) {
        if (!events_) return;
        std::vector<int> bridged = bridged_ports();
        std::vector<std::uint64_t> cookies;
        std::map<int, std::vector<std::uint64_t>> listeners;
        for (const std::unique_ptr<BridgeListener>& listener : listen_socks) {
            auto found = ports.ipv4_cookies.find(listener->port);
            if (found == ports.ipv4_cookies.end()) continue;
            cookies.insert(cookies.end(), found->second.begin(), found->second.end());
            listeners[listener->port] = found->second;
        }
        // A UDP service socket's end comes by the same word, under its own cookie.
        for (int port : udp_.ports()) {
            auto found = ports.udp_ipv4_cookies.find(port);
            if (found != ports.udp_ipv4_cookies.end())
                cookies.insert(cookies.end(), found->second.begin(), found->second.end());
        }
        std::vector<int> watched = with_returning_ports(bridged);
        try {
            events_->follow(watched, cookies);
        } catch (const SystemError& failure) {
            give_up_listener_events(failure);
            return;
        }
        // A listener that ended between the listing and now went unheard on a port that
        // was not followed before: one more listing at once finds it.
        if (!std::includes(followed_ports_.begin(), followed_ports_.end(), bridged.begin(), bridged.end())) {
            listener_ended_ = true;
        }
        followed_ports_ = std::move(watched);
        followed_cookies_ = std::move(cookies);
        followed_listeners_ = std::move(listeners);
    }

    void give_up_listener_events(const SystemError& failure) {
        log::error("listener notifications failed - bridges follow their services by scans alone", &failure);
        drop_listener_events();
    }

    void drop_listener_events() noexcept {
        if (!events_) return;
        poller_.forget_closing(events_->socket());
        events_.reset();
        followed_ports_.clear();
        followed_cookies_.clear();
        followed_listeners_.clear();
        ended_listeners_.clear();
    }

    void report_failed_connect(const SystemError& failure) {
        log::error(
            log::fill("failed to connect to local ipv4 socket. errno is %s", {std::to_string(failure.system_error())}));
        if (const auto* bind = dynamic_cast<const SourceBindError*>(&failure)) {
            log::error(log::fill("cannot bind the source address %s of a bridged client. errno is %s",
                                 {bind->address(), std::to_string(failure.system_error())}));
        }
        if (net::is_connection_refused(failure)) scan_asked_ = true;  // the service may have gone
    }

    bool has_listener(int port) const {
        return std::any_of(listen_socks.begin(), listen_socks.end(),
                           [port](const std::unique_ptr<BridgeListener>& open) { return open->port == port; });
    }

    const PortScanner& scanner_;
    const BridgeSettings& settings_;
    const SourceMapping& sources_;
    std::atomic<bool>& refresh_;
    Poller& poller_;
    ConnectionPass connections_;
    // Each bridge listener carries its port: together they are the listener-to-port map.
    // Each stays in place while the wait holds it.
    std::vector<std::unique_ptr<BridgeListener>> listen_socks;
    std::set<int> failed_ports;
    double t_last_check = 0;
    bool scan_asked_ = false;
    SupervisorReport supervisor_;
    ClientAdmission admission_;
    RefusalRecords refused_outside_;
    RefusalRecords network_full_;
    UdpBridges udp_;
    std::unique_ptr<ListenerEvents> events_;
    ListenerNotices listener_notices_;  // events_'s handler in the wait
    std::vector<int> followed_ports_;   // ascending
    std::vector<std::uint64_t> followed_cookies_;
    std::map<int, std::vector<std::uint64_t>> followed_listeners_;  // followed_cookies_ by bridged port
    std::set<std::uint64_t> ended_listeners_;                       // reported ended since the last listing
    bool listener_ended_ = false;                                   // a scan is due at once
    RelistenSchedule relisten_;
};

MainLoop::MainLoop(PortScanner scanner, SupervisorReport::Send supervisor, BridgeSettings settings,
                   SourceMapping sources)
    : scanner_(std::move(scanner)),
      supervisor_(supervisor ? std::move(supervisor) : service::notify_supervisor),
      settings_(std::move(settings)),
      sources_(sources) {}

void MainLoop::run() {
    auto poller = std::make_shared<Poller>();
    {
        std::lock_guard<std::mutex> lock(waking_);
        poller_ = poller;
    }
    // However run() ends, stop() and refresh() no longer reach this poller after it.
    struct Unpublish {
        MainLoop& loop;
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(loop.waking_);
            loop.poller_.reset();
        }
    } unpublish{*this};
    BridgePass state(scanner_, supervisor_, settings_, sources_, _refresh, *poller);
    // Also when a console interrupt or a failure ends the loop.
    struct ReportStopping {
        BridgePass& pass;
        ~ReportStopping() { pass.report_stopping(); }
    } stopping{state};
    _run = true;
    while (_run) {
        // The one way the console interrupt leaves: straight out, without the end sequence.
        if (state.interrupted_pass()) throw ConsoleInterrupt();
    }
    state.report_stopping();
    state.end_sequence();
}

void MainLoop::refresh() noexcept {
    _refresh = true;
    wake();
}

void MainLoop::stop() noexcept {
    _run = false;
    wake();
}

void MainLoop::wake() noexcept {
    std::lock_guard<std::mutex> lock(waking_);
    if (poller_) poller_->wake();
}

}  // namespace tarvex
