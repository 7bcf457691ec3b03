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

// The ports whose bridge closed, at the time their schedule gives: where the scanner can
// look up one port, each is looked up, and the listing follows once one of them has
// been back for the settle time; else the listing itself.
void BridgeSet::follow_closed_ports(double t) {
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

// The ports with a bridge of either protocol, ascending.
std::vector<int> BridgeSet::bridged_ports() const {
    std::vector<int> bridged = udp_.ports();
    for (const std::shared_ptr<const Bridge>& bridge : listen_socks) bridged.push_back(bridge->port);
    std::sort(bridged.begin(), bridged.end());
    bridged.erase(std::unique(bridged.begin(), bridged.end()), bridged.end());
    return bridged;
}

// A port looked at no more leaves the kernel's filter too.
void BridgeSet::drop_returned_ports() {
    if (!events_) return;
    std::vector<int> watched = with_returning_ports(bridged_ports());
    if (watched == followed_ports_) return;
    try {
        events_->follow(watched, followed_cookies_);
    } catch (const SystemError& failure) {
        give_up_listener_events(failure);
        return;
    }
    followed_ports_ = std::move(watched);
}

// `bridged` (ascending) with the ports whose bridge closed and that are looked at.
std::vector<int> BridgeSet::with_returning_ports(const std::vector<int>& bridged) const {
    std::vector<int> watched;
    std::vector<int> returning = relisten_.followed_ports();
    std::set_union(bridged.begin(), bridged.end(), returning.begin(), returning.end(), std::back_inserter(watched));
    return watched;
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

// Without a listing (no descriptor for one), a bridge every listener of whose port,
// as the last listing named them, the kernel has reported ended lets go of its port
// all the same: its service has gone, and one that listens again is bridged at the
// first listing that can be had.
void BridgeSet::close_bridges_of_ended_listeners(double t) {
    if (ended_listeners_.empty()) return;
    bool changed = false;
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
        listener = close_bridge(listener);
        changed = true;
    }
    if (changed) publish();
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

// The OS's word that a listener ended, watched beside the bridges. Without it (none on
// this OS, or refused) the scans alone follow the services.
void BridgeSet::open_listener_events() {
    if (!scanner_.listener_events) return;
    events_ = scanner_.listener_events();
    if (!events_) return;
    try {
        poller_.watch(events_->socket(), listener_notices_, {.read = true});
    } catch (const SystemError& failure) {
        give_up_listener_events(failure);
    }
}

void BridgeSet::drain_listener_events() {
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
void BridgeSet::look_for_ended_listeners(double t) {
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
void BridgeSet::follow_bridged_listeners(const ListeningPorts& ports) {
    if (!events_) return;
    std::vector<int> bridged = bridged_ports();
    std::vector<std::uint64_t> cookies;
    std::map<int, std::vector<std::uint64_t>> listeners;
    for (const std::shared_ptr<const Bridge>& bridge : listen_socks) {
        auto found = ports.ipv4_cookies.find(bridge->port);
        if (found == ports.ipv4_cookies.end()) continue;
        cookies.insert(cookies.end(), found->second.begin(), found->second.end());
        listeners[bridge->port] = found->second;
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

void BridgeSet::give_up_listener_events(const SystemError& failure) {
    log::error("listener notifications failed - bridges follow their services by scans alone", &failure);
    drop_listener_events();
}

void BridgeSet::drop_listener_events() noexcept {
    if (!events_) return;
    poller_.forget_closing(events_->socket());
    events_.reset();
    followed_ports_.clear();
    followed_cookies_.clear();
    followed_listeners_.clear();
    ended_listeners_.clear();
}

bool BridgeSet::has_listener(int port) const {
    return std::any_of(listen_socks.begin(), listen_socks.end(),
                       [port](const std::shared_ptr<const Bridge>& open) { return open->port == port; });
}

}  // namespace tarvex
