/*
 * Parses the client's forward argument: an optional "udp:" prefix, then three colon-separated
 * fields, or a bracketed host whose own colons split nothing. Both ports go through
 * parse_port_field, which keeps every digit as text and sets tcp_port only for 0-65535. An
 * out-of-range port therefore fails later, in usable_port, at the socket call that uses it. Each
 * failure throws ParseError whose text opens with the form expected.
 */
#include "client/forward_argument.h"

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {

namespace {

constexpr const char* tcp_form = "expected LOCALPORT:HOST:REMOTEPORT";
constexpr const char* udp_form = "expected udp:LOCALPORT:HOST:REMOTEPORT";
constexpr const char* udp_prefix = "udp:";
constexpr long long largest_port = 65535;

// The six characters std::isspace accepts in the C locale, without depending on the current
// locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// n colons give n+1 fields, empty ones kept: "1::2" gives {"1", "", "2"}, and "" gives one empty
// field.
std::vector<std::string> split_at_colons(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
        fields.push_back(text.substr(start, colon - start));
    }
    fields.push_back(text.substr(start));
    return fields;
}

std::string field_count_failure(const char* form, const std::string& argument, std::size_t fields) {
    return std::string(form) + ", got \"" + argument + "\" with " + std::to_string(fields) + " colon-separated field" +
           (fields == 1 ? "" : "s");
}

std::string bracket_failure(const char* form, const std::string& host, const char* what) {
    // Pointer comparison: it holds because callers pass udp_form or tcp_form themselves.
    return std::string(form) + (form == udp_form ? " or udp:" : " or ") + "LOCALPORT:[IPV6]:REMOTEPORT: the host \"" +
           host + "\" " + what;
}

// LOCALPORT:[IPV6]:REMOTEPORT, the host field starting at `open` with its bracket. The
// literal's own colons split nothing; after its closing bracket comes the last colon.
ForwardArgument parse_bracketed(const char* form, const std::string& argument, std::size_t open) {
    std::size_t close = argument.find(']', open);
    if (close == std::string::npos) {
        // "1:[::1" names the host "[::1".
        throw ParseError(bracket_failure(form, argument.substr(open), "opens a bracket that does not close"));
    }
    std::string host = argument.substr(open, close + 1 - open);
    if (close == open + 1) throw ParseError(bracket_failure(form, host, "holds no IPv6 address between its brackets"));
    // "1:[::1]" ends at the bracket, so it counts as two fields.
    if (close + 1 == argument.size()) throw ParseError(field_count_failure(form, argument, 2));
    if (argument[close + 1] != ':') {
        // "1:[::1]x:80" names the host "[::1]x", cut at the next colon, or at the end when no
        // colon follows.
        std::size_t end = argument.find(':', close);
        throw ParseError(bracket_failure(form, argument.substr(open, end == std::string::npos ? end : end - open),
                                         "has more than its brackets"));
    }
    std::string remote = argument.substr(close + 2);
    if (remote.find(':') != std::string::npos) {
        // Three fields plus one per extra colon: remote "80:90" makes "1:[::1]:80:90" four fields.
        auto colons = static_cast<std::size_t>(std::count(remote.begin(), remote.end(), ':'));
        throw ParseError(field_count_failure(form, argument, colons + 3));
    }
    ForwardArgument parsed;
    // open - 1 is the first colon, so the local port is everything before it.
    parsed.local_port = parse_port_field(argument.substr(0, open - 1), "local port", form);
    parsed.remote_host = host;
    // The literal loses its brackets; remote_host keeps them for the records.
    parsed.remote_literal = argument.substr(open + 1, close - open - 1);
    parsed.remote_port = parse_port_field(remote, "remote port", form);
    return parsed;
}

}  // namespace

PortArgument parse_port_field(const std::string& field, const char* which, const char* form) {
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && is_blank(field[begin])) ++begin;
    while (end > begin && is_blank(field[end - 1])) --end;
    bool negative = false;
    if (begin < end && (field[begin] == '+' || field[begin] == '-')) negative = field[begin++] == '-';
    // Empty, all blanks, or a sign alone, as " + ", is no number.
    if (begin == end) {
        throw ParseError(std::string(form) + ": the " + which + " \"" + field + "\" is not a whole number");
    }
    PortArgument port;
    long long value = 0;  // stops growing past the largest port: all it is needed for
    for (std::size_t i = begin; i < end; ++i) {
        char c = field[i];
        if (c < '0' || c > '9') {
            throw ParseError(std::string(form) + ": the " + which + " \"" + field + "\" is not a whole number");
        }
        // Leading zeros go but the last digit stays: "007" gives "7", "000" gives "0".
        if (port.decimal.empty() && c == '0' && i + 1 < end) continue;  // a leading zero
        port.decimal += c;
        // value stops at 65536, so any length of digits cannot overflow, while decimal keeps them
        // all: "99999999999999999999" gives value 65536 and no tcp_port.
        value = std::min(value * 10 + (c - '0'), largest_port + 1);
    }
    // "-0" falls through as "0" with port 0; "-5" keeps "-5" and no tcp_port.
    if (negative && value != 0) {
        port.decimal.insert(0, 1, '-');
        return port;
    }
    if (value <= largest_port) port.tcp_port = static_cast<int>(value);
    return port;
}

namespace {

ForwardArgument parse_fields(const char* form, const std::string& argument) {
    std::size_t first_colon = argument.find(':');
    // A bracket counts only at the start of the second field; "[1:h:2" splits plainly and fails on
    // the local port "[1".
    if (first_colon != std::string::npos && first_colon + 1 < argument.size() && argument[first_colon + 1] == '[') {
        return parse_bracketed(form, argument, first_colon + 1);
    }
    std::vector<std::string> fields = split_at_colons(argument);
    if (fields.size() != 3) throw ParseError(field_count_failure(form, argument, fields.size()));
    ForwardArgument parsed;
    parsed.local_port = parse_port_field(fields[0], "local port", form);
    parsed.remote_host = fields[1];
    parsed.remote_port = parse_port_field(fields[2], "remote port", form);
    return parsed;
}

}  // namespace

int usable_port(const PortArgument& port, const std::string& where) {
    if (!port.tcp_port) throw net::port_out_of_range(where + ":" + port.decimal);
    return *port.tcp_port;
}

ForwardArgument parse_forward_argument(const std::string& argument) {
    std::string prefix = udp_prefix;
    // The match is case-sensitive: "UDP:1:h:2" takes the TCP path and fails with four fields.
    if (argument.compare(0, prefix.size(), prefix) != 0) return parse_fields(tcp_form, argument);
    // Failures inside the udp: argument name the udp form.
    ForwardArgument parsed = parse_fields(udp_form, argument.substr(prefix.size()));
    parsed.protocol = ForwardProtocol::udp;
    return parsed;
}

}  // namespace tarvex
