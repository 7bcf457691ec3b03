// The bridge set's side that follows the OS's word on the bridged ports' listeners
// (ListenerEvents, or the looks that stand in for it): which ports and listeners the
// kernel follows, what it reports ended, the bridges that let go without a listing, and
// the closed ports looked up until their service listens again.

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "server/bridge_set.h"

namespace tarvex {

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
        take_ended_listeners(events_->drain());
    } catch (const SystemError& failure) {
        give_up_listener_events(failure);
    }
}

// What the OS's word or a look found: the listeners it reported ended, and a scan at
// once when one of them was followed (`ended`).
void BridgeSet::take_ended_listeners(bool ended) {
    for (std::uint64_t cookie : events_->take_ended()) ended_listeners_.insert(cookie);
    if (!ended) return;
    log::debug("a bridged port's listener ended - scanning at once");
    listener_ended_ = true;
}

// Where listings stand in for the OS's word (ListenerEvents::next_look), the look that
// is due.
void BridgeSet::look_for_ended_listeners(double t) {
    if (!events_ || t < events_->next_look()) return;
    try {
        take_ended_listeners(events_->look());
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

}  // namespace tarvex
