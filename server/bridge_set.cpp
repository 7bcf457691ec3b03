#include "server/bridge_set.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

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

BridgeSet::BridgeSet(const PortScanner& scanner, SupervisorReport::Send supervisor, const BridgeSettings& settings,
                     const SourceMapping& sources, std::atomic<bool>& refresh, Poller& poller,
                     ScanningLoop& scanning_loop, std::function<std::size_t()> connections,
                     std::function<void()> tell_loops)
    : scanner_(scanner),
      settings_(settings),
      refresh_(refresh),
      poller_(poller),
      scanning_loop_(scanning_loop),
      connections_(std::move(connections)),
      tell_loops_(std::move(tell_loops)),
      supervisor_(std::move(supervisor)),
      udp_(poller, sources, settings.allowed, udp_idle_times(settings),
           udp_flow_limits(settings, sys::descriptor_limit())),
      listener_notices_(*this) {
    open_listener_events();
}

void BridgeSet::before_wait() {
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
double BridgeSet::wait_seconds() {
    double now = sys::monotonic_seconds();
    double until_scan = listener_ended_ ? 0 : t_last_check + scan_due_after() - now;
    double longest = poller_.empty() ? idle_sleep_seconds : wait_seconds_most;
    double until_relisten = relisten_.next_look() - now;
    double until_look = events_ ? events_->next_look() - now : longest;
    return std::min({std::clamp(until_scan + 0.002, 0.002, longest), std::clamp(until_relisten + 0.001, 0.001, longest),
                     std::clamp(until_look + 0.001, 0.001, longest)});
}

void BridgeSet::close_all() noexcept {
    for (const std::shared_ptr<const Bridge>& bridge : listen_socks) scanning_loop_.bridge_closed(bridge->id);
    listen_socks.clear();
    publish();
    udp_.close_all();
    drop_listener_events();
}

BridgeSet::Bridges BridgeSet::bridges() const {
    std::lock_guard<std::mutex> lock(published_mutex_);
    return published_;
}

void BridgeSet::publish() {
    {
        std::lock_guard<std::mutex> lock(published_mutex_);
        published_ = listen_socks;
    }
    ++version_;
    if (tell_loops_) tell_loops_();
}

// `for_relisten`: only the schedule of ports whose bridge closed asked for this one.
void BridgeSet::scan(double t, bool for_relisten) {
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
    leave_out_closing_bridges(ports);
    log::debug(log::fill("ipv4: %s ipv6: %s", {list_text(ports.ipv4), list_text(ports.ipv6)}));
    std::set<int> ipv4_only = ipv4_only_ports(ports);
    std::set<int> ipv6_only = ipv6_only_ports(ports);
    log::debug(log::fill("ipv4-only: %s ipv6-only: %s", {set_text(ipv4_only), set_text(ipv6_only)}));
    std::size_t before = listen_socks.size();
    skipped_closing_ = false;
    bool opened_all = open_new_listeners(plan_bridges(ports, {}, settings_.ports), t);
    opened_all = udp_.follow_listing(ports, plan_udp_bridges(ports, {}, settings_.ports)) && opened_all;
    bool changed = listen_socks.size() != before;
    std::set<int> closed = close_stale_listeners(ipv6_only, ports, t);
    changed = changed || !closed.empty();
    // A bridge closed while its port still has IPv4 listeners: its service moved.
    bool moved = std::any_of(closed.begin(), closed.end(),
                             [&](int port) { return std::binary_search(ports.ipv4.begin(), ports.ipv4.end(), port); });
    shorten_ignore_list(ipv4_only);
    // A closed bridge's port needs no more looks once it has a bridge again, is ignored,
    // or has an IPv6 listener that is not the bridge closed just now.
    relisten_.looked(t, for_relisten, [&](int port) {
        return has_listener(port) || failed_ports.count(port) ||
               (std::binary_search(ports.ipv6.begin(), ports.ipv6.end(), port) && !closed.count(port));
    });
    follow_bridged_listeners(ports);
    if (changed) publish();
    // A bridge closed because its service moved opens again where it now is at once; so
    // does one whose old bridge another loop still held.
    refresh_ = moved || skipped_closing_;
    t_last_check = opened_all ? t : retry_time(t);
    supervisor_.scanned(figures(), t);
}

BridgeFigures BridgeSet::figures() const {
    BridgeFigures counted;
    for (const std::shared_ptr<const Bridge>& bridge : listen_socks) {
        ++(bridge->on_loopback ? counted.on_loopback : counted.on_all_addresses);
    }
    counted.connections = connections_();
    counted.udp_bridges = udp_.bridges();
    counted.udp_flows = udp_.flows();
    return counted;
}

// Seconds after the last scan when the next is due: the scanner's period, or at most a
// second once a refused connect has told that a service may have gone. Not sooner, so
// that peers hammering a gone service cannot keep the loop scanning.
double BridgeSet::scan_due_after() const {
    double period = scanner_.period_seconds;
    return scan_asked_ ? std::min(period, scan_retry_seconds) : period;
}

// The start of a scan period that makes the next scan due about a second after t.
double BridgeSet::retry_time(double t) const {
    return t - scanner_.period_seconds + scan_retry_seconds;
}

// A bridge closed while another loop still held it is still listening: it is no IPv6
// service of the host's, and its port is as free as the scan that closed it found it.
void BridgeSet::leave_out_closing_bridges(ListeningPorts& ports) {
    for (auto entry = closing_.begin(); entry != closing_.end();) {
        if (entry->second.expired()) {
            entry = closing_.erase(entry);
            continue;
        }
        auto found = std::lower_bound(ports.ipv6.begin(), ports.ipv6.end(), entry->first);
        if (found != ports.ipv6.end() && *found == entry->first) ports.ipv6.erase(found);
        ++entry;
    }
}

bool BridgeSet::still_closing(int port) {
    closing_.erase(
        std::remove_if(closing_.begin(), closing_.end(),
                       [](const std::pair<int, std::weak_ptr<net::Socket>>& entry) { return entry.second.expired(); }),
        closing_.end());
    return std::any_of(closing_.begin(), closing_.end(),
                       [port](const std::pair<int, std::weak_ptr<net::Socket>>& entry) { return entry.first == port; });
}

// Opens the bridges that are missing. False when descriptors or buffers ran out: the
// rest waits for the next scan, which comes about a second later.
bool BridgeSet::open_new_listeners(const std::vector<PortPlan>& plan, double t) {
    for (const PortPlan& entry : plan) {
        int port = entry.port;
        if (!opens_bridge(entry.action) || failed_ports.count(port) || has_listener(port)) continue;
        // Before the schedule is asked: a port left for a bridge still closing keeps its
        // place in the schedule for the next scan, which comes at once.
        if (still_closing(port)) {
            skipped_closing_ = true;
            continue;
        }
        if (!relisten_.may_open(port, t)) continue;
        log::info(log::fill("found new ipv4-only port %s", {std::to_string(port)}));
        bool on_loopback = entry.action == PortAction::bridge_on_loopback;
        std::shared_ptr<Bridge> bridge;
        try {
            bridge = std::make_shared<Bridge>(Bridge{next_id_++, port, on_loopback,
                                                     std::make_shared<net::Socket>(net::open_relay_listener(
                                                         net::Family::ipv6, on_loopback ? "::1" : "::", port))});
            scanning_loop_.bridge_opened(bridge);
            listen_socks.push_back(std::move(bridge));
            log::debug(log::fill("listening on port %s", {std::to_string(port)}));
        } catch (const SystemError& failure) {
            if (bridge && bridge->socket) bridge->socket->close();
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
std::set<int> BridgeSet::close_stale_listeners(const std::set<int>& ipv6_only, const ListeningPorts& ports, double t) {
    std::set<int> closed;
    for (auto listener = listen_socks.begin(); listener != listen_socks.end();) {
        const Bridge& bridge = **listener;
        int port = bridge.port;
        bool stale = ipv6_only.count(port) > 0;
        bool still_served = std::binary_search(ports.ipv4.begin(), ports.ipv4.end(), port);
        bool scope_changed = still_served && bridge.on_loopback != bridge_on_loopback(ports, port);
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
        listener = close_bridge(listener);
    }
    return closed;
}

// Takes the bridge out of the set and out of the scanning loop's wait: with one loop
// its socket closes here, else once the last loop lets it go.
BridgeSet::Bridges::iterator BridgeSet::close_bridge(Bridges::iterator listener) {
    int port = (*listener)->port;
    std::weak_ptr<net::Socket> socket = (*listener)->socket;
    std::uint64_t id = (*listener)->id;
    listener = listen_socks.erase(listener);
    {
        std::lock_guard<std::mutex> lock(published_mutex_);
        published_ = listen_socks;
    }
    scanning_loop_.bridge_closed(id);
    if (!socket.expired()) closing_.emplace_back(port, std::move(socket));
    return listener;
}

void BridgeSet::shorten_ignore_list(const std::set<int>& ipv4_only) {
    for (auto port = failed_ports.begin(); port != failed_ports.end();) {
        if (ipv4_only.count(*port)) {
            ++port;
            continue;
        }
        log::info(log::fill("port %s no longer ipv4-only, removing from ignore list", {std::to_string(*port)}));
        port = failed_ports.erase(port);
    }
}

bool BridgeSet::has_listener(int port) const {
    return std::any_of(listen_socks.begin(), listen_socks.end(),
                       [port](const std::shared_ptr<const Bridge>& open) { return open->port == port; });
}

}  // namespace tarvex
