#pragma once

// The bridge loop: keeps one IPv6-only bridge listener for every port that has IPv4
// listeners and no IPv6 one, and relays each connection accepted there to 127.0.0.1
// on the same port.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "server/port_scan.h"
#include "server/server_options.h"
#include "server/source_address.h"
#include "server/supervisor_report.h"

namespace tarvex {

class Poller;

class MainLoop {
   public:
    // `scanner` lists the host's listeners at each scan, due every period it gives;
    // tests pass a scripted one. `supervisor` takes the service manager's messages
    // (SupervisorReport); by default they go to systemd through service::notify_supervisor.
    // `settings`, the operator's options: the ports left out, the clients served, the
    // ports whose service reads a PROXY header. `sources` says where bridged clients come
    // from (tarvexserver decides it at start: choose_sources).
    explicit MainLoop(PortScanner scanner = system_port_scanner(), SupervisorReport::Send supervisor = {},
                      BridgeSettings settings = {}, SourceMapping sources = SourceMapping::loopback_range());
    // A scripted listing alone is scanned every 60 seconds, as netstat listings are.
    explicit MainLoop(std::function<ListeningPorts()> list) : MainLoop(PortScanner{std::move(list), 60.0}) {}

    // Runs passes on the calling thread until stop(); then closes every listener and
    // pair and returns. A console interrupt ends the pass whose wait it reaches (it wakes
    // a waiting one) and leaves as ConsoleInterrupt from there; it and a failure that the
    // loop does not survive leave at once, without closing anything one by one.
    void run();
    // Asks for a scan at once, whatever the clock says: a waiting pass is woken. Safe
    // from any thread.
    void refresh() noexcept;
    // Ends the loop after the current pass: a waiting pass is woken. Safe from any thread.
    void stop() noexcept;

   private:
    void wake() noexcept;

    std::atomic<bool> _run{false};
    std::atomic<bool> _refresh{false};
    PortScanner scanner_;
    SupervisorReport::Send supervisor_;
    BridgeSettings settings_;
    SourceMapping sources_;
    std::mutex waking_;
    std::shared_ptr<Poller> poller_;  // the running pass's, while run() runs
};

}  // namespace tarvex
