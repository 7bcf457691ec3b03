#pragma once

// What the bridge loop tells the service manager: ready once its first scan has been
// acted on, its bridges and relayed connections as they change (at most about once a
// second), and that it is stopping. A status that could not go out is sent again, and
// READY=1 with it: a manager that missed it would time the start out. The messages are systemd's notify lines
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
    std::size_t udp_bridges = 0;       // UDP bridges, on [::] and [::1]
    std::size_t udp_flows = 0;         // UDP flows being relayed

    bool operator==(const BridgeFigures&) const = default;
};

// "STATUS=2 bridges on [::], 1 on [::1]; 5 connections relayed", and once there are UDP
// bridges or flows "; 1 UDP bridges, 4 flows" after it.
std::string status_line(const BridgeFigures& figures);

class SupervisorReport {
   public:
    // Sends one message (newline-separated lines) to the service manager; never waits.
    // False when the message could not go out now (the manager's queue is full).
    using Send = std::function<bool(const std::string& message)>;

    explicit SupervisorReport(Send send) : send_(std::move(send)) {}

    // After a scan has been acted on at `now` (monotonic seconds): the first time,
    // READY=1 with the status.
    void scanned(const BridgeFigures& figures, double now);
    // Once a pass: the status, when it differs from the last one sent and that was a
    // second or more ago. A change that comes sooner goes out with a later pass. Until
    // READY=1 has gone out, a pass a tenth of a second or more after the last try sends
    // it again with the status; so does a status that could not go out.
    void pass(const BridgeFigures& figures, double now);
    // STOPPING=1, once; no status follows it.
    void stopping();

   private:
    void send_status(const BridgeFigures& figures, double now);

    Send send_;
    bool scanned_ = false;
    bool refused_ = false;  // the last message could not go out; tried again at tried_at_ + 0.1 s
    double tried_at_ = 0;
    std::optional<BridgeFigures> sent_;  // set once READY=1 went out
    double sent_at_ = 0;
    bool stopping_sent_ = false;
};

}  // namespace tarvex
