#pragma once

// The bridge loop: keeps one IPv6-only bridge listener for every port that has IPv4
// listeners and no IPv6 one (BridgeSet), and relays each connection accepted there to
// 127.0.0.1 on the same port, in one or more loops (loop_group.h), each owning the
// connections it accepted from accept to close.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    // from (tarvexserver decides it at start: choose_sources). `loops`: how many loops
    // relay (at least 1); the first, on the calling thread, also runs the scans.
    explicit MainLoop(PortScanner scanner = system_port_scanner(), SupervisorReport::Send supervisor = {},
                      BridgeSettings settings = {}, SourceMapping sources = SourceMapping::loopback_range(),
                      int loops = 1);
    // A scripted listing alone is scanned every 60 seconds, as netstat listings are.
    explicit MainLoop(std::function<ListeningPorts()> list) : MainLoop(PortScanner{std::move(list), 60.0}) {}

    // Runs passes on the calling thread (and the other loops on threads of their own)
    // until stop(); then closes every listener and pair and returns. A console interrupt
    // ends the pass whose wait it reaches (it wakes a waiting one, in every loop) and
    // leaves as ConsoleInterrupt from there; it and a failure that a loop does not
    // survive leave once every loop has left, without closing anything one by one.
    void run();
    // Asks for a scan at once, whatever the clock says: a waiting pass is woken. Safe
    // from any thread.
    void refresh() noexcept;
    // Ends the loops after their current pass: a waiting pass is woken. Safe from any thread.
    void stop() noexcept;

   private:
    void wake() noexcept;

    std::atomic<bool> _run{false};
    std::atomic<bool> _refresh{false};
    PortScanner scanner_;
    SupervisorReport::Send supervisor_;
    BridgeSettings settings_;
    SourceMapping sources_;
    int loops_;
    std::mutex waking_;
    std::vector<Poller*> pollers_;  // the running loops', while run() runs; the scanning loop's first
};

}  // namespace tarvex
