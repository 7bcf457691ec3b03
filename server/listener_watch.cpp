/*
 * Chooses between the kernel's notices and periodic listings from readings of the host's
 * opened-connection count, and reads that count from /proc/net/snmp text. sample() keeps the last
 * reading and turns each later one at least shortest_sample_seconds on into a rate. It weighs the
 * notices' cost at that rate against the listing's cost, with a gap between the two marks. It
 * returns to notices only after a calm stretch and a least time in listings.
 */
#include "server/listener_watch.h"

#include <charconv>
#include <vector>

namespace tarvex {

namespace {

// The blank-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        // Splits on spaces alone, so runs of spaces give no empty fields: "Tcp:  A B" gives
        // "Tcp:", "A", "B".
        std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

std::optional<std::uint64_t> number_of(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, a sign, trailing characters or a value past 64 bits all give nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

double ListenerWatchChoice::listing_cost_per_second(std::size_t listeners) noexcept {
    // With 1,000 listeners one look costs 65 µs + 150 µs = 215 µs, about 0.054 s of host time a
    // second at 250 looks a second.
    double look = look_seconds + look_seconds_per_listener * static_cast<double>(listeners);
    return look / listing_period_seconds;
}

bool ListenerWatchChoice::sample(double t, std::uint64_t opened, std::size_t listeners) noexcept {
    // The first reading, or counters that went back (they never should): a new start.
    if (!sampled_ || opened < opened_ || t < sampled_at_) {
        sampled_ = true;
        sampled_at_ = t;
        opened_ = opened;
        return false;
    }
    double elapsed = t - sampled_at_;
    // Too soon: the stored reading is kept, so this stretch's openings count toward the next rate.
    if (elapsed < shortest_sample_seconds) return false;
    double from = sampled_at_;
    rate_ = static_cast<double>(opened - opened_) / elapsed;
    sampled_at_ = t;
    opened_ = opened;
    double notices = rate_ * notice_seconds_per_socket;
    double listing = listing_cost_per_second(listeners);
    if (watch_ == ListenerWatch::notices) {
        // With that 0.054 s listing, notices must cost at least 0.1075 s a second, about 26,900
        // connections a second at 4 µs each.
        if (notices < listings_when_notices_cost * listing) return false;
        watch_ = ListenerWatch::listings;
        listing_since_ = t;
        calm_since_.reset();
        return true;
    }
    if (notices > notices_when_they_cost * listing) {
        calm_since_.reset();
        return false;
    }
    // The calm is dated from the previous reading, since the whole interval that just ended was
    // calm.
    if (!calm_since_) calm_since_ = from;
    if (t - *calm_since_ < calm_seconds || t - listing_since_ < least_listing_seconds) return false;
    watch_ = ListenerWatch::notices;
    calm_since_.reset();
    return true;
}

std::optional<std::uint64_t> tcp_connections_opened(std::string_view snmp) {
    std::vector<std::string_view> names;
    while (!snmp.empty()) {
        std::size_t end = snmp.find('\n');
        std::string_view line = snmp.substr(0, end);
        snmp = end == std::string_view::npos ? std::string_view() : snmp.substr(end + 1);
        if (!line.starts_with("Tcp:")) continue;
        if (names.empty()) {
            names = fields_of(line);
            continue;
        }
        // The line after the names holds their values, in their order.
        std::vector<std::string_view> values = fields_of(line);
        std::optional<std::uint64_t> active;
        std::optional<std::uint64_t> passive;
        // Index 0 is the "Tcp:" label itself; a values line shorter than the names stops the
        // search early.
        for (std::size_t i = 1; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "ActiveOpens") active = number_of(values[i]);
            if (names[i] == "PassiveOpens") passive = number_of(values[i]);
        }
        if (!active || !passive) return std::nullopt;
        return *active + *passive;
    }
    return std::nullopt;
}

}  // namespace tarvex
