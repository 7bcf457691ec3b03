#pragma once

// How the server hears that a bridged service's listener ended, by what each way costs
// the host. The kernel's notices (server/listener_events.h) come within a tenth of a
// millisecond, but while the server is a member of their group the kernel builds a report
// of every IPv4 TCP socket the host destroys, about 9 µs of its worker's time each
// whatever the filter then drops: some 190 ms a second on a host that ends 10,000
// connections a second. A listing of the IPv4 listeners alone, every few milliseconds,
// costs the same however busy the host is, and lets go of a port within about 5 ms. The
// choice follows the host's rate of TCP connections, read from its counters at each scan,
// with room between the two marks and time in each way, so that a rate near a mark does
// not swing it. Times are the loop's monotonic seconds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex {

enum class ListenerWatch { notices, listings };

class ListenerWatchChoice {
   public:
    // The listing's period: a listener that ends is seen within about this (plus the
    // readiness wait's millisecond), its bridge closed by the scan that follows at once.
    static constexpr double listing_period_seconds = 0.004;
    // What the host pays, measured on an 8-core x86 virtual machine (bench/, churn load):
    // the kernel's workers for the report of one destroyed socket (their run time over
    // 20,000 sockets a second: 3.4-3.7 µs a socket, 8.8 µs in an earlier run); one look
    // of the listing, mostly the server's wake-up (about half) and the kernel's walk of
    // its listener table (17 ms a second at 250 looks a second under churn, by the
    // server's own run time, up to 30 beside other loads); and each IPv4 listener the
    // look lists (a dump of 3,000 takes 450 µs).
    static constexpr double notice_seconds_per_socket = 4e-6;
    static constexpr double look_seconds = 65e-6;
    static constexpr double look_seconds_per_listener = 0.15e-6;
    // The listing is taken once the notices cost this many times as much, and the notices
    // again once they cost at most this share of the listing, ...
    static constexpr double listings_when_notices_cost = 2.0;
    static constexpr double notices_when_they_cost = 0.5;
    // ... and have done so for calm_seconds, the listing having run at least
    // least_listing_seconds: a host busy now and then keeps the listing, whose cost is
    // bounded, rather than swinging (each change is one record in the log).
    static constexpr double calm_seconds = 10;
    static constexpr double least_listing_seconds = 60;
    // Counters read closer together than this are added to the next rate instead.
    static constexpr double shortest_sample_seconds = 0.5;

    // What the listing costs the host a second with `listeners` IPv4 listeners.
    static double listing_cost_per_second(std::size_t listeners) noexcept;

    // At `t` the host has opened `opened` TCP connections so far, and a listing names
    // `listeners` IPv4 listeners. True when the watch changed with it.
    bool sample(double t, std::uint64_t opened, std::size_t listeners) noexcept;

    ListenerWatch watch() const noexcept { return watch_; }
    // The connections a second of the last rate taken; 0 before the second sample.
    double opened_per_second() const noexcept { return rate_; }

   private:
    ListenerWatch watch_ = ListenerWatch::notices;
    bool sampled_ = false;
    double sampled_at_ = 0;
    std::uint64_t opened_ = 0;
    double rate_ = 0;
    double listing_since_ = 0;
    std::optional<double> calm_since_;
};

// The host's count of TCP connections opened so far, each of which ends as one destroyed
// socket: ActiveOpens plus PassiveOpens of the "Tcp:" lines of a Linux /proc/net/snmp
// (IPv6 connections are counted there too). Nullopt for text without both.
std::optional<std::uint64_t> tcp_connections_opened(std::string_view snmp);

}  // namespace tarvex
