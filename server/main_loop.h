#pragma once

// The bridge loop: keeps one IPv6-only bridge listener for every port that has IPv4
// listeners and no IPv6 one, and relays each connection accepted there to 127.0.0.1
// on the same port.

#include <atomic>
#include <memory>
#include <mutex>

#include "server/port_scan.h"

namespace tarvex {

class Poller;

class MainLoop {
public:
    // `scanner` lists the host's listeners at each scan; tests pass a scripted one.
    explicit MainLoop(PortScanner scanner = get_listening_ports);

    // Runs passes on the calling thread until stop(); then closes every listener and
    // pair and returns. A console interrupt (ConsoleInterrupt) or a failure that the
    // loop does not survive leaves at once, without closing anything one by one.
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
    std::mutex waking_;
    std::shared_ptr<Poller> poller_;  // the running pass's, while run() runs

    friend class BridgePass;
};

}  // namespace tarvex
