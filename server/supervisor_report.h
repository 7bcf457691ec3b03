#pragma once

// What the bridge loop tells the service manager: ready once its first scan has been
// acted on, its bridges and relayed connections as they change (at most about once a
// second), and that it is stopping. The messages are systemd's notify lines
// ("READY=1", "STATUS=...", "STOPPING=1"); where they go is the sender's business.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarvex {

struct BridgeFigures {
    std::size_t on_all_addresses = 0;  // bridges on [::]
    std::size_t on_loopback = 0;       // bridges on [::1]
    std::size_t connections = 0;       // pairs being relayed

    bool operator==(const BridgeFigures&) const = default;
};

// "STATUS=2 bridges on [::], 1 on [::1]; 5 connections relayed"
std::string status_line(const BridgeFigures& figures);

class SupervisorReport {
   public:
    // Sends one message (newline-separated lines) to the service manager; never waits.
    using Send = std::function<void(const std::string& message)>;

    explicit SupervisorReport(Send send) : send_(std::move(send)) {}

    // After a scan has been acted on at `now` (monotonic seconds): the first time,
    // READY=1 with the status.
    void scanned(const BridgeFigures& figures, double now);
    // Once a pass: the status, when it differs from the last one sent and that was a
    // second or more ago. A change that comes sooner goes out with a later pass.
    void pass(const BridgeFigures& figures, double now);
    // STOPPING=1, once; no status follows it.
    void stopping();

   private:
    void send_status(const std::string& prefix, const BridgeFigures& figures, double now);

    Send send_;
    std::optional<BridgeFigures> sent_;  // set once READY=1 went out
    double sent_at_ = 0;
    bool stopping_sent_ = false;
};

}  // namespace tarvex
