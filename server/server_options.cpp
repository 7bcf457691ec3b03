/*
 * Turns tarvexserver's arguments into ServerOptions or a one-line refusal, and derives the default
 * connection and UDP flow limits from the process's descriptor limit. parse_server_options walks
 * the arguments once; an option that takes a value consumes the next argument, and the bridge
 * options go through takes_value and take_value into BridgeSettings. The small parsers below
 * (ports, ranges, IPv6 prefixes, proxy versions) return nullopt or false on any malformed text, so
 * one bad item refuses the whole command line. Only after the walk are option combinations checked
 * and the command chosen.
 */
#include "server/server_options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/command_line.h"
#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {

const char* const server_usage_lines =
    "usage: tarvexserver [--exclude PORTS] [--only PORTS] [--allow PREFIX]\n"
    "                    [--max-per-network N] [--proxy-protocol PORT[:v1|:v2][,...]]\n"
    "                    [--udp-idle SECONDS] [--max-udp-flows N]\n"
    "                    [--max-udp-flows-per-network N]\n"
    "                    [--source-pool PREFIX] [--loops N | --plan]\n"
    "       tarvexserver [--source-pool PREFIX] --source-address CLIENT...\n"
    "       tarvexserver --help | --version\n";

namespace {

// Caps --max-per-network and both UDP flow limits, and clamps default_max_per_network; at seven
// digits it is also the largest value read_decimal is asked to read there.
constexpr int max_network_limit = 1000000;
constexpr int max_udp_idle_seconds = 86400;

// Both ends of a range are inclusive; an empty list contains no port.
bool in_any(const std::vector<PortRange>& ranges, int port) noexcept {
    return std::any_of(ranges.begin(), ranges.end(),
                       [port](const PortRange& range) { return range.first <= port && port <= range.last; });
}

// A decimal number of at most `digits` digits, nothing else.
std::optional<int> port_number(std::string_view text) {
    // Five digits reach 65535; the range check then refuses 0 and 65536 to 99999.
    std::optional<int> port = read_decimal(text, 5);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return port;
}

// Empty items are kept: "80,,90" gives "80", "", "90", and an empty text gives one empty item, so
// the item parser sees and judges every gap.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> items;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(separator, start);
        items.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return items;
        start = end + 1;
    }
}

// Without a dash, substr(0, npos) is the whole text and the range is one port: "443" gives {443,
// 443}. "80-90" gives {80, 90}; "90-80" is refused because first > last.
std::optional<PortRange> port_range(std::string_view text) {
    std::size_t dash = text.find('-');
    std::optional<int> first = port_number(text.substr(0, dash));
    std::optional<int> last = dash == std::string_view::npos ? first : port_number(text.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    return PortRange{*first, *last};
}

// A bad item returns false at once, leaving earlier items appended; the caller then refuses the
// whole command line, so the partial list is never used.
bool add_port_ranges(std::string_view text, std::vector<PortRange>& ranges) {
    for (std::string_view item : split(text, ',')) {
        std::optional<PortRange> range = port_range(item);
        if (!range) return false;
        ranges.push_back(*range);
    }
    return true;
}

// Without a slash, length stays 128 and the prefix is a single address; text keeps the operator's
// spelling for messages.
std::optional<Ipv6Prefix> ipv6_prefix(std::string_view text) {
    std::size_t slash = text.find('/');
    std::string address(text.substr(0, slash));
    // A zone names an interface of one host, not a network; brackets are no prefix's.
    if (address.empty() || address.find_first_of("%[]") != std::string::npos) return std::nullopt;
    Ipv6Prefix prefix;
    prefix.text = std::string(text);
    if (slash != std::string_view::npos) {
        std::optional<int> length = read_decimal(text.substr(slash + 1), 3);
        if (!length || *length > 128) return std::nullopt;
        prefix.length = *length;
    }
    try {
        prefix.octets = net::numeric_address(net::Family::ipv6, address, 0).ipv6_octets();
    } catch (const SystemError&) {
        return std::nullopt;
    }
    // Clears every bit from `length` on in a copy. For "fd00::/8", bits 8 to 127 are cleared,
    // octets 1 to 15 are already zero and the prefix passes. "fd00::1/8" keeps a bit in octet 15
    // and is refused.
    Ipv6Prefix network = prefix;
    for (auto bit = static_cast<std::size_t>(prefix.length); bit < 128; ++bit) {
        // Bit 9 lies in octet 1, and its mask is ~(0x80 >> 1), which clears 0x40.
        network.octets[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    // "2001:db8::1/32" is more likely a slip than a network: refused, not widened.
    if (network.octets != prefix.octets) return std::nullopt;
    return prefix;
}

// A port without ":v1" or ":v2" means v2. A port given twice must agree: "80:v2,80" passes, while
// "80:v1,80" is refused because the second item means v2.
bool add_proxy_ports(std::string_view text, std::map<int, ProxyVersion>& ports) {
    for (std::string_view item : split(text, ',')) {
        std::size_t colon = item.find(':');
        std::optional<int> port = port_number(item.substr(0, colon));
        if (!port) return false;
        ProxyVersion version = ProxyVersion::v2;
        if (colon != std::string_view::npos) {
            std::string_view name = item.substr(colon + 1);
            if (name == "v1") {
                version = ProxyVersion::v1;
            } else if (name != "v2") {
                return false;
            }
        }
        auto [entry, added] = ports.emplace(*port, version);
        if (!added && entry->second != version) return false;
    }
    return true;
}

// The options that take a value, and what each makes of it: false when malformed.
bool take_value(std::string_view option, std::string_view value, BridgeSettings& settings) {
    if (option == "--exclude") return add_port_ranges(value, settings.ports.excluded);
    if (option == "--only") return add_port_ranges(value, settings.ports.only);
    if (option == "--allow") {
        std::optional<Ipv6Prefix> prefix = ipv6_prefix(value);
        if (prefix) settings.allowed.push_back(*prefix);
        return prefix.has_value();
    }
    if (option == "--max-per-network") {
        std::optional<int> limit = read_decimal(value, 7);
        if (!limit || *limit < 1 || *limit > max_network_limit || settings.max_per_network) return false;
        settings.max_per_network = limit;
        return true;
    }
    if (option == "--udp-idle") {
        std::optional<int> seconds = read_decimal(value, 5);
        if (!seconds || *seconds < 1 || *seconds > max_udp_idle_seconds || settings.udp_idle_seconds) return false;
        settings.udp_idle_seconds = seconds;
        return true;
    }
    if (option == "--max-udp-flows" || option == "--max-udp-flows-per-network") {
        // A reference to whichever optional the option names, so both UDP limits share one parse
        // and one repeat check.
        std::optional<int>& setting =
            option == "--max-udp-flows" ? settings.max_udp_flows : settings.max_udp_flows_per_network;
        std::optional<int> limit = read_decimal(value, 7);
        if (!limit || *limit < 1 || *limit > max_network_limit || setting) return false;
        setting = limit;
        return true;
    }
    // Only --proxy-protocol reaches here, since the caller calls this only for options takes_value
    // accepts.
    return add_proxy_ports(value, settings.proxy_ports);
}

bool takes_value(std::string_view option) {
    return option == "--exclude" || option == "--only" || option == "--allow" || option == "--max-per-network" ||
           option == "--proxy-protocol" || option == "--udp-idle" || option == "--max-udp-flows" ||
           option == "--max-udp-flows-per-network";
}

ParsedOptions refused(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

bool PortSelection::is_excluded(int port) const noexcept {
    return in_any(excluded, port);
}

bool PortSelection::left_out_by_only(int port) const noexcept {
    return names_only() && !in_any(only, port);
}

// Relies on the bits past `length` in octets being zero, as ipv6_prefix ensures. For /20: two
// whole octets are compared, rest is 4, and the mask 0xFF00 >> 4 = 0x0FF0 narrows to 0xF0 for
// octet 2. For /128, rest is 0, which returns before octets[16] would be indexed.
bool Ipv6Prefix::contains(const std::array<std::uint8_t, 16>& address) const noexcept {
    auto whole = static_cast<std::size_t>(length / 8);
    if (!std::equal(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(whole), address.begin())) return false;
    int rest = length % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
    return (address[whole] & mask) == octets[whole];
}

ParsedOptions parse_server_options(const std::vector<std::string>& arguments) {
    ServerOptions options;
    bool plan = false, help = false, version = false, source_address = false, bridge_option = false;
    bool loops = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Once --source-address is seen, every later argument is taken as a client. That is why
        // --source-pool must come before it, and why a later --help is refused as an option.
        if (source_address) {
            // An IPv6 address never starts with '-': this is an option, and none goes here.
            if (argument.starts_with("-"))
                return refused("--source-address takes client addresses only, not " + arguments[i]);
            options.clients.push_back(arguments[i]);
        } else if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--plan") {
            plan = true;
        } else if (argument == "--source-address") {
            source_address = true;
        } else if (argument == "--source-pool") {
            // The value is the next argument; the ++i below skips it so it is not read as an
            // option.
            if (i + 1 == arguments.size()) return refused(arguments[i] + " needs a value");
            std::optional<Ipv4Prefix> pool = parse_ipv4_prefix(arguments[i + 1]);
            // source_pool_named refuses a second --source-pool even when both give the same
            // prefix.
            if (!pool || options.source_pool_named) {
                return refused("malformed value for " + arguments[i] + ": " + arguments[i + 1]);
            }
            if (std::string refusal = pool_refusal(*pool); !refusal.empty()) {
                return refused("--source-pool " + arguments[i + 1] + " is no source pool: " + refusal);
            }
            options.source_pool = *pool;
            options.source_pool_named = true;
            ++i;
        } else if (argument == "--loops") {
            if (i + 1 == arguments.size()) return refused(arguments[i] + " needs a value");
            std::optional<int> count = parse_loop_count(arguments[i + 1]);
            if (!count || options.loops) {
                return refused("malformed value for " + arguments[i] + ": " + arguments[i + 1] +
                               " (a number of loops from 1 to " + std::to_string(max_loops) + ", given once)");
            }
            options.loops = count;
            loops = true;
            ++i;
        } else if (takes_value(argument)) {
            if (i + 1 == arguments.size()) return refused(arguments[i] + " needs a value");
            if (!take_value(argument, arguments[i + 1], options.bridge)) {
                return refused("malformed value for " + arguments[i] + ": " + arguments[i + 1]);
            }
            ++i;
            bridge_option = true;
        } else {
            return refused((argument.starts_with("-") ? "unknown option: " : "unexpected argument: ") + arguments[i]);
        }
    }
    // These checks run after the whole walk, so the order of --plan, --loops and the bridge
    // options does not matter.
    if (source_address && (plan || bridge_option || loops))
        return refused("--source-address goes with no other option");
    if (plan && loops) return refused("--plan runs no loop: --loops goes without it");
    if (source_address && options.clients.empty())
        return refused("--source-address needs at least one IPv6 client address");
    // When several are given, help wins over version, version over source_address, and
    // source_address over plan. With none of them the command stays serve, the bridge loop.
    if (help) {
        options.command = ServerCommand::help;
    } else if (version) {
        options.command = ServerCommand::show_version;
    } else if (source_address) {
        options.command = ServerCommand::source_address;
    } else if (plan) {
        options.command = ServerCommand::plan;
    }
    return {options, {}};
}

int default_max_per_network(long long descriptor_limit) noexcept {
    // Without a limit per process (Windows) as for 65536 descriptors.
    if (descriptor_limit <= 0) descriptor_limit = 65536;
    return static_cast<int>(std::clamp<long long>(descriptor_limit / 8, 1, max_network_limit));
}

FlowIdleTimes udp_idle_times(const BridgeSettings& settings) noexcept {
    // Without --udp-idle, the defaults of FlowIdleTimes stand.
    if (!settings.udp_idle_seconds) return FlowIdleTimes{};
    return FlowIdleTimes::answered_for(*settings.udp_idle_seconds);
}

FlowLimits udp_flow_limits(const BridgeSettings& settings, long long descriptor_limit) noexcept {
    // Each flow holds one descriptor; a quarter of them leaves the rest for TCP.
    if (descriptor_limit <= 0) descriptor_limit = 65536;
    FlowLimits limits;
    limits.total = static_cast<std::size_t>(
        settings.max_udp_flows.value_or(static_cast<int>(std::clamp<long long>(descriptor_limit / 4, 64, 65536))));
    limits.per_network = static_cast<std::size_t>(settings.max_udp_flows_per_network.value_or(256));
    return limits;
}

}  // namespace tarvex
