#pragma once

// The server's one set of bridges and the one scan that keeps it in line with the host's
// IPv4-only ports: run by one loop, the scanning loop (before its wait), and followed by
// every loop, each of which accepts on every bridge.
//
// Every loop watches the one listening socket of a bridge (Interest::shared: where the
// system can, a connection wakes one waiting loop). Not a listener per loop on a shared
// port (SO_REUSEPORT): that port could be joined by any other process of the same user,
// which would then take a share of the bridge's clients; the kernel spreads connections
// over such listeners by their addresses, not by which loop is free, and keeps each
// listener's backlog for its own loop even while that loop pauses; and the bridge's
// close would be one close per loop, each dropping the connections waiting in its
// backlog. With one socket, Windows works the same way (every loop polls it).
//
// A bridge closed by the scan leaves the scanning loop's wait at once; the other loops
// are woken and let it go at their next pass, out of their wait first (Listener::close):
// the socket closes when the last of them lets go, so that no wait keeps a handler for a
// closed socket or inherits one for a descriptor the system reuses. Until then the port
// is held, and no new bridge is opened on it.
//
// The UDP bridges and their flows live in the scanning loop alone (UdpBridges, over its
// poller): a flow is a loop's from its first datagram to its end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/os/net.h"
#include "common/os/poller.h"
#include "server/bridge_plan.h"
#include "server/listener_events.h"
#include "server/port_scan.h"
#include "server/relisten_schedule.h"
#include "server/server_options.h"
#include "server/source_address.h"
#include "server/supervisor_report.h"
#include "server/udp_bridge.h"

namespace tarvex {

// One bridge listener as every loop sees it: fixed once opened.
struct Bridge {
    std::uint64_t id;  // never used again for another bridge
    int port;
    bool on_loopback;  // bound to ::1: 127.0.0.1 reaches a loopback-only listener, or none
    std::shared_ptr<net::Socket> socket;
};

class BridgeSet {
   public:
    using Bridges = std::vector<std::shared_ptr<const Bridge>>;

    // The scanning loop's side of the set, told at once of each bridge opened and closed
    // (its watch may fail with SystemError: the bridge is then not opened, as when its
    // bind fails). The other loops follow through bridges().
    class ScanningLoop {
       public:
        virtual void bridge_opened(const std::shared_ptr<const Bridge>& bridge) = 0;
        virtual void bridge_closed(std::uint64_t id) = 0;

       protected:
        ~ScanningLoop() = default;
    };

    // `scanner` and `settings` as MainLoop has them; `refresh` the loop's _refresh (a
    // scan asked for, cleared by each scan); `poller` the scanning loop's, which also
    // watches the listener notices; `connections` counts the pairs relayed by every
    // loop (for STATUS=); `tell_loops` wakes the other loops when the bridges change
    // (none with one loop). `several_loops`: bridges are watched by several waits.
    BridgeSet(const PortScanner& scanner, SupervisorReport::Send supervisor, const BridgeSettings& settings,
              const SourceMapping& sources, std::atomic<bool>& refresh, Poller& poller, ScanningLoop& scanning_loop,
              std::function<std::size_t()> connections, std::function<void()> tell_loops);

    // The scanning loop's step before its wait: a scan when one is due, the looks at
    // the ports whose bridge closed, and the service manager's status.
    void before_wait();
    // How long the scanning loop may wait: until the next scan or look falls due.
    double wait_seconds();
    // The end sequence's part: the set lets go of every bridge (each loop closes its
    // listeners) and of the listener notices.
    void close_all() noexcept;
    // Tells the service manager that the loop is ending, however it ends.
    void report_stopping() { supervisor_.stopping(); }

    // From any loop: the bridges open now, and a count that changes whenever they do.
    std::uint64_t version() const noexcept { return version_; }
    Bridges bridges() const;
    // From any loop: a connect to a service was refused; the service may have gone, so
    // the next scan comes within a second.
    void connect_refused() noexcept { scan_asked_ = true; }

   private:
    class ListenerNotices final : public ReadyHandler {
       public:
        explicit ListenerNotices(BridgeSet& bridges) : bridges_(bridges) {}
        void ready(const Readiness& readiness) override {
            if (readiness.readable) bridges_.drain_listener_events();
        }

       private:
        BridgeSet& bridges_;
    };

    void follow_closed_ports(double t);
    void drop_returned_ports();
    std::vector<int> with_returning_ports(const std::vector<int>& bridged) const;
    std::vector<int> bridged_ports() const;
    void scan(double t, bool for_relisten = false);
    BridgeFigures figures() const;
    double scan_due_after() const;
    double retry_time(double t) const;
    bool open_new_listeners(const std::vector<PortPlan>& plan, double t);
    std::set<int> close_stale_listeners(const std::set<int>& ipv6_only, const ListeningPorts& ports, double t);
    void shorten_ignore_list(const std::set<int>& ipv4_only);
    void open_listener_events();
    void drain_listener_events();
    void take_ended_listeners(bool ended);
    void look_for_ended_listeners(double t);
    void close_bridges_of_ended_listeners(double t);
    Bridges::iterator close_bridge(Bridges::iterator listener);
    void follow_bridged_listeners(const ListeningPorts& ports);
    void give_up_listener_events(const SystemError& failure);
    void drop_listener_events() noexcept;
    bool has_listener(int port) const;
    // A closed bridge of this port still held by a loop that has not let it go.
    bool still_closing(int port);
    void leave_out_closing_bridges(ListeningPorts& ports);
    void publish();

    const PortScanner& scanner_;
    const BridgeSettings& settings_;
    std::atomic<bool>& refresh_;
    Poller& poller_;
    ScanningLoop& scanning_loop_;
    std::function<std::size_t()> connections_;
    std::function<void()> tell_loops_;
    // Each bridge listener carries its port: together they are the listener-to-port map.
    Bridges listen_socks;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<int, std::weak_ptr<net::Socket>>> closing_;
    bool skipped_closing_ = false;  // this scan left a port to a bridge still closing
    std::set<int> failed_ports;
    double t_last_check = 0;
    std::atomic<bool> scan_asked_{false};
    SupervisorReport supervisor_;
    UdpBridges udp_;
    std::unique_ptr<ListenerEvents> events_;
    ListenerNotices listener_notices_;  // events_'s handler in the wait
    std::vector<int> followed_ports_;   // ascending
    std::vector<std::uint64_t> followed_cookies_;
    std::map<int, std::vector<std::uint64_t>> followed_listeners_;  // followed_cookies_ by bridged port
    std::set<std::uint64_t> ended_listeners_;                       // reported ended since the last listing
    bool listener_ended_ = false;                                   // a scan is due at once
    RelistenSchedule relisten_;

    mutable std::mutex published_mutex_;
    Bridges published_;
    std::atomic<std::uint64_t> version_{0};
};

}  // namespace tarvex
