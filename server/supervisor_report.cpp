#include "server/supervisor_report.h"

namespace tarvex {

namespace {

// About once a second at most: systemd keeps the last status only, and a busy server
// would otherwise send one datagram per connection.
constexpr double status_interval_seconds = 1.0;
// A message the manager could not take is tried again no sooner than this: a busy loop
// makes many passes a second, and a manager that has gone refuses every one.
constexpr double retry_interval_seconds = 0.1;

}  // namespace

std::string status_line(const BridgeFigures& figures) {
    return "STATUS=" + std::to_string(figures.on_all_addresses) + " bridges on [::], " +
           std::to_string(figures.on_loopback) + " on [::1]; " + std::to_string(figures.connections) +
           " connections relayed" +
           (figures.udp_bridges || figures.udp_flows ? "; " + std::to_string(figures.udp_bridges) + " UDP bridges, " +
                                                           std::to_string(figures.udp_flows) + " flows"
                                                     : "");
}

void SupervisorReport::scanned(const BridgeFigures& figures, double now) {
    if (scanned_) return;
    scanned_ = true;
    send_status(figures, now);
}

void SupervisorReport::pass(const BridgeFigures& figures, double now) {
    if (!scanned_ || stopping_sent_) return;
    if (refused_ && now - tried_at_ < retry_interval_seconds) return;
    if (sent_ && (*sent_ == figures || now - sent_at_ < status_interval_seconds)) return;
    send_status(figures, now);
}

void SupervisorReport::stopping() {
    if (stopping_sent_) return;
    stopping_sent_ = true;
    // The last message: nothing is left to carry it if it is lost.
    send_("STOPPING=1");
}

void SupervisorReport::send_status(const BridgeFigures& figures, double now) {
    std::string prefix = sent_ ? "" : "READY=1\n";
    tried_at_ = now;
    refused_ = !send_(prefix + status_line(figures));
    if (refused_) return;
    sent_ = figures;
    sent_at_ = now;
}

}  // namespace tarvex
