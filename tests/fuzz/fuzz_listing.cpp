// Fuzzes the netstat listing reader (the two line filters, parse, get_port and
// ports_from_listing) on arbitrary text, checking each against a plain model of the
// listing rules: a kept line is trimmed, split at runs of blanks, and needs three
// fields; the port is the decimal text after the last colon of the second field.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/port_scan.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tarvex::fuzz::quoted;
using tarvex::fuzz::require;

// Splits only at '\n' and starts with one empty line, so empty text gives one empty line and a
// trailing newline gives a trailing empty line. For example, "a\r\nb\n" gives {"a\r", "b", ""}.
std::vector<std::string> model_lines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

// These are the six characters that isspace accepts in the C locale. The model uses them only to
// trim the ends of a line.
bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::optional<std::string> model_local_address(const std::string& line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && is_whitespace(line[begin])) ++begin;
    while (end > begin && is_whitespace(line[end - 1])) --end;
    std::vector<std::string> fields;
    for (std::size_t i = begin; i < end;) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t stop = line.find(' ', i);
        // If no space is left before the trimmed end, find may land in the trailing blanks or
        // return npos. Both are clamped to end so the field stops at the trimmed text.
        if (stop == std::string::npos || stop > end) stop = end;
        fields.push_back(line.substr(i, stop - i));
        i = stop;
    }
    if (fields.size() < 3) return std::nullopt;
    return fields[1];
}

// An optional sign and ASCII digits of any number, filling the text; the value is
// kept at int's limits beyond them.
std::optional<int> model_port(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string digits = address.substr(colon + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    std::size_t first = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    // A digit part that is empty or only a sign gives nullopt. "+-80" gets past here with first at
    // 1, then fails at the '-' in the loop.
    if (first == digits.size()) return std::nullopt;
    __int128 value = 0;
    for (std::size_t i = first; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
        value = value * 10 + (digits[i] - '0');
        // Holding the value at INT_MAX+1 keeps __int128 from overflowing on long inputs. It also
        // lets "-2147483648" negate to exactly INT_MIN, while "99999999999" ends at INT_MAX.
        if (value > INT_MAX) value = static_cast<__int128>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

// fails is set when a kept line has fewer than three fields or an address has no valid port. kept
// holds the filtered lines in input order. addresses being shorter than kept marks a failure in
// the address step.
struct ModelResult {
    bool fails = false;
    tarvex::ListingPorts ports;
    std::vector<std::string> kept;
    std::vector<std::string> addresses;  // while no line failed
};

// Works in three passes: filter every line (asserting that the real filter agrees with a plain
// substring test), take one address per kept line, then read ports. Each failing pass returns at
// once, so later fields stay partial.
ModelResult model_listing(const std::string& text, bool (*keep)(std::string_view), const char* needle) {
    ModelResult result;
    std::set<int> ports;
    for (const std::string& line : model_lines(text)) {
        bool kept = line.find(needle) != std::string::npos;
        require(keep(line) == kept, std::string("filter for ") + needle + " disagrees on " + quoted(line));
        if (kept) result.kept.push_back(line);
    }
    for (const std::string& line : result.kept) {
        std::optional<std::string> address = model_local_address(line);
        if (!address) {
            result.fails = true;
            return result;
        }
        result.addresses.push_back(*address);
    }
    for (const std::string& address : result.addresses) {
        std::optional<int> port = model_port(address);
        if (!port) {
            result.fails = true;
            return result;
        }
        ports.insert(*port);
        // 127.0.0.1 reaches a listener on itself before one on all addresses.
        std::string host = address.substr(0, address.rfind(':'));
        tarvex::LocalReach reach = host == "127.0.0.1" ? tarvex::LocalReach::loopback_listener
                                   : host == "0.0.0.0" ? tarvex::LocalReach::wildcard_listener
                                                       : tarvex::LocalReach::no_listener;
        if (reach != tarvex::LocalReach::no_listener) {
            tarvex::LocalReach& known = result.ports.reach.try_emplace(*port, reach).first->second;
            if (reach == tarvex::LocalReach::loopback_listener) known = reach;
        }
    }
    result.ports.ports.assign(ports.begin(), ports.end());
    return result;
}

// Compares parse, get_port and ports_from_listing with the model for one filter and its needle.
void check_listing(const std::string& text, bool (*keep)(std::string_view), const char* needle) {
    ModelResult expected = model_listing(text, keep, needle);

    // parse: one address per kept line, in order, or a ParseError.
    bool parse_failed = false;
    try {
        std::vector<std::string> addresses = tarvex::parse(expected.kept);
        require(addresses.size() == expected.kept.size(), "parse result count != kept lines");
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // The bound check turns an extra address from parse into a failed requirement instead
            // of an out-of-range read.
            require(i < expected.addresses.size() && addresses[i] == expected.addresses[i],
                    "parse gave " + quoted(addresses[i]) + " for " + quoted(expected.kept[i]));
        }
    } catch (const tarvex::ParseError&) {
        parse_failed = true;
    }
    // parse must throw exactly when the model stopped before giving every kept line an address.
    require(parse_failed == (expected.addresses.size() < expected.kept.size()),
            "parse failed where the model did not, or the reverse");

    // get_port on every address parse gave.
    for (const std::string& address : expected.addresses) {
        // Only addresses the model accepted reach here. The real get_port must return the model's
        // value, or throw where the model gives nullopt.
        std::optional<int> model = model_port(address);
        try {
            int port = tarvex::get_port(address);
            require(model && *model == port, "get_port(" + quoted(address) + ") = " + std::to_string(port));
        } catch (const tarvex::ParseError&) {
            require(!model, "get_port(" + quoted(address) + ") failed, model says " + std::to_string(*model));
        }
    }

    // The whole listing.
    try {
        tarvex::ListingPorts got = tarvex::ports_from_listing(text, keep);
        require(!expected.fails,
                std::string("ports_from_listing accepted a listing the model rejects (") + needle + ")");
        // adjacent_find with >= finds the first pair that is not strictly rising. Reaching end
        // therefore proves the ports are ascending with no duplicates.
        require(std::adjacent_find(got.ports.begin(), got.ports.end(), [](int a, int b) { return a >= b; }) ==
                    got.ports.end(),
                "ports not in ascending distinct order");
        require(got.ports == expected.ports.ports, "ports differ from the model");
        require(got.reach == expected.ports.reach, "what 127.0.0.1 reaches differs from the model");
        // Every port in reach must also appear in ports.
        for (const auto& [port, reach] : got.reach) {
            require(std::binary_search(got.ports.begin(), got.ports.end(), port), "a reached port is not listed");
        }
    } catch (const tarvex::ParseError&) {
        require(expected.fails,
                std::string("ports_from_listing rejected a listing the model accepts (") + needle + ")");
    }
}

// A few listings with known answers, checked once at start-up so a model that drifted
// together with the code cannot hide a change of behaviour.
void check_known_listings() {
    const std::string windows =
        "\n"
        "Active Connections\n"
        "\n"
        "  Proto  Local Address          Foreign Address        State\n"
        "  TCP    0.0.0.0:445            0.0.0.0:0              LISTENING\n"
        "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING\n"
        "  TCP    127.0.0.1:5354         0.0.0.0:0              LISTENING\n"
        "  TCP    192.0.2.7:139          0.0.0.0:0              LISTENING\n"
        "  TCP    127.0.0.1:80           0.0.0.0:0              LISTENING\n"
        "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING\n"
        "  TCP    192.0.2.7:49702        198.51.100.4:443       ESTABLISHED\n";
    tarvex::ListingPorts ports = tarvex::ports_from_listing(windows, tarvex::is_ipv4_listener_line);
    require(ports.ports == std::vector<int>{80, 135, 139, 445, 5354}, "known IPv4 listing");
    require(ports.reach == std::map<int, tarvex::LocalReach>{{80, tarvex::LocalReach::loopback_listener},
                                                             {135, tarvex::LocalReach::wildcard_listener},
                                                             {445, tarvex::LocalReach::wildcard_listener},
                                                             {5354, tarvex::LocalReach::loopback_listener}},
            "known IPv4 listing, what 127.0.0.1 reaches");

    // netstat -ano adds a PID column; a scoped address keeps only the text after the last colon.
    const std::string ipv6 =
        "  TCP    [::]:135               [::]:0                 LISTENING       1044\n"
        "  TCP    [fe80::1%4]:139        [::]:0                 LISTENING       4\n"
        "  TCP    [::1]:49669            [::1]:50000            ESTABLISHED     3312\n"
        "\tTCP [::]:0135 [::]:0 LISTENING\r";
    // The [::1] line has no "[::]", so it is dropped. The tab-led line with a trailing '\r' is
    // trimmed and split at spaces, and its "0135" reads as 135, which is already listed.
    require(tarvex::ports_from_listing(ipv6, tarvex::is_ipv6_listener_line).ports == std::vector<int>{135, 139},
            "known IPv6 listing");

    // A port outside the TCP range is read, to fail where its bridge is opened.
    const std::string out_of_range =
        "  TCP    0.0.0.0:99999999999  0.0.0.0:0  LISTENING\n"
        "  TCP    0.0.0.0:-1  0.0.0.0:0  LISTENING\n"
        "  TCP    0.0.0.0:+80  0.0.0.0:0  LISTENING\n";
    // 99999999999 saturates to INT_MAX, -1 keeps its sign and +80 loses its sign, giving the
    // sorted ports -1, 80, INT_MAX.
    require(tarvex::ports_from_listing(out_of_range, tarvex::is_ipv4_listener_line).ports ==
                std::vector<int>{-1, 80, INT_MAX},
            "listing with ports outside the TCP range");

    // Truncated and garbled listener lines are failures, not guesses.
    for (const char* bad : {"  TCP    0.0.0.0:", "  TCP    0.0.0.0:80", "TCP\t0.0.0.0:80\t0.0.0.0:0\tLISTENING",
                            "  TCP    0.0.0.0 0.0.0.0:0 LISTENING", "  TCP    0.0.0.0:8o 0.0.0.0:0 LISTENING",
                            "  TCP    0.0.0.0:+-80 0.0.0.0:0 LISTENING"}) {
        bool failed = false;
        try {
            // The header line fails the filter, so only the bad line is read. It has too few
            // fields, a field with no colon, or a port that is not sign-and-digits.
            tarvex::ports_from_listing(std::string("header\n") + bad + "\n", tarvex::is_ipv4_listener_line);
        } catch (const tarvex::ParseError&) {
            failed = true;
        }
        require(failed, "garbled line accepted: " + quoted(bad));
    }
}

}  // namespace

// Runs the fixed listings once, before any fuzz input is tried.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_known_listings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes are taken as they are, including zero bytes and lone '\r' characters.
    std::string text(reinterpret_cast<const char*>(data), size);
    // Each input is checked with both filters, each paired with the substring its model filter
    // looks for.
    check_listing(text, tarvex::is_ipv4_listener_line, "0.0.0.0");
    check_listing(text, tarvex::is_ipv6_listener_line, "[::]");
    return 0;
}
