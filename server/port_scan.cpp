/*
 * Turns netstat-style listings into the ports with listeners and how far each is reached.
 * ports_from_listing splits the text into lines, keeps those the filter picks, takes each line's
 * second field as the local address, and reads its port. It then records the widest reach seen per
 * port. scanner_preferring_tables builds the scanner: it uses the TCP tables each second when a
 * first read of them succeeds, otherwise the listings every 60 seconds.
 */
#include "server/port_scan.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <set>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // The last piece is always pushed, so a trailing newline yields a final empty line and
            // empty text yields one empty line.
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string collapse_blank_runs(std::string line) {
    std::size_t run;
    // Each pass turns a pair of spaces into one, so longer runs need more passes: four spaces
    // become two, then one.
    while ((run = line.find("  ")) != std::string::npos) {
        std::string collapsed;
        collapsed.reserve(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') {
                collapsed += ' ';
                ++i;
            } else {
                collapsed += line[i];
            }
        }
        line.swap(collapsed);
    }
    return line;
}

std::string strip_whitespace(const std::string& text) {
    const char* whitespace = " \t\r\n\f\v";
    std::size_t first = text.find_first_not_of(whitespace);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

}  // namespace

LocalReach local_reach(const ListeningPorts& ports, int port) {
    auto found = ports.ipv4_reach.find(port);
    return found == ports.ipv4_reach.end() ? LocalReach::no_listener : found->second;
}

LocalReach local_udp_reach(const ListeningPorts& ports, int port) {
    auto found = ports.udp_ipv4_reach.find(port);
    return found == ports.udp_ipv4_reach.end() ? LocalReach::no_listener : found->second;
}

void add_reach(std::map<int, LocalReach>& reach, int port, LocalReach listener) {
    if (listener == LocalReach::no_listener) return;
    // try_emplace keeps an existing entry; the greater reach by LocalReach's underlying order
    // wins, so two listeners on one port record the wider one.
    LocalReach& so_far = reach.try_emplace(port, listener).first->second;
    so_far = std::max(so_far, listener);
}

LocalReach reach_of_listing_address(const std::string& address) {
    std::string host = address.substr(0, address.rfind(':'));
    if (host == "127.0.0.1") return LocalReach::loopback_listener;
    if (host == "0.0.0.0") return LocalReach::wildcard_listener;
    return LocalReach::no_listener;
}

PortScanner scanner_preferring_tables(std::function<ListeningPorts()> tables,
                                      std::function<ListeningPorts()> listings) {
    try {
        // A probe read whose result is dropped: if it fails here, this scanner never tries the
        // tables again.
        tables();
    } catch (const SystemError& failure) {
        log::error("cannot read the TCP tables - scanning with netstat every 60 seconds", &failure);
        return {std::move(listings), 60.0};
    }
    // A host whose tables could be read once is not expected to lose them; should it,
    // each such scan still sees the listeners, at the listings' cost.
    auto listings_told = std::make_shared<bool>(false);
    auto list = [tables = std::move(tables), listings = std::move(listings), listings_told] {
        try {
            return tables();
        } catch (const SystemError& failure) {
            if (!*listings_told) log::error("cannot read the TCP tables - scanning with netstat instead", &failure);
            *listings_told = true;
            return listings();
        }
    };
    return {std::move(list), 1.0};
}

std::string get_output(const std::string& cmd) {
    std::string raw = sys::run_command_output(cmd);
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both CRLF and a lone CR become one newline.
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return text;
}

bool is_ipv4_listener_line(std::string_view line) {
    return line.find("0.0.0.0") != std::string_view::npos;
}
bool is_ipv6_listener_line(std::string_view line) {
    return line.find("[::]") != std::string_view::npos;
}

std::vector<std::string> parse(const std::vector<std::string>& lines) {
    std::vector<std::string> addresses;
    addresses.reserve(lines.size());
    for (const std::string& line : lines) {
        std::string fields = strip_whitespace(collapse_blank_runs(line));
        std::size_t first_blank = fields.find(' ');
        std::size_t second_blank = first_blank == std::string::npos ? first_blank : fields.find(' ', first_blank + 1);
        if (second_blank == std::string::npos) {
            throw ParseError("listing line has fewer than three fields: \"" + line + "\"");
        }
        addresses.push_back(fields.substr(first_blank + 1, second_blank - first_blank - 1));
    }
    return addresses;
}

int get_port(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) throw ParseError("address has no port: \"" + address + "\"");
    std::string_view text = std::string_view(address).substr(colon + 1);
    bool negative = false;
    // One leading sign is allowed, so "-5" yields -5: no port range is checked here.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        throw ParseError("port is not a decimal number: \"" + address + "\"");
    }
    // Stops growing just past int: beyond it the value is kept at int's limits.
    constexpr long long past_int = static_cast<long long>(INT_MAX) + 1;
    long long value = 0;
    // Growth is capped at 2,147,483,648 so the product never overflows; the clamp then gives
    // INT_MAX for "99999999999" and INT_MIN for its negative.
    for (char digit : text) value = std::min(value * 10 + (digit - '0'), past_int);
    return static_cast<int>(
        std::clamp(negative ? -value : value, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
}

ListingPorts ports_from_listing(const std::string& listing, bool (*keep)(std::string_view)) {
    std::vector<std::string> kept;
    for (std::string& line : split_lines(listing)) {
        // Lines the filter drops are never parsed, so only kept lines can throw ParseError.
        if (keep(line)) kept.push_back(std::move(line));
    }
    std::set<int> ports;
    ListingPorts result;
    for (const std::string& address : parse(kept)) {
        int port = get_port(address);
        ports.insert(port);
        add_reach(result.reach, port, reach_of_listing_address(address));
    }
    result.ports.assign(ports.begin(), ports.end());
    return result;
}

}  // namespace tarvex
