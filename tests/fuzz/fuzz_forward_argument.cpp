// Fuzzes the client's argument reader on arbitrary text against a model written from
// the argument's rules, not from the reader: the argument is a C string. When the text
// after its first colon starts with '[', the host is the bracketed literal up to the
// first ']', which must hold at least one character and be followed by a colon, after
// which the remote port holds no colon; the literal is kept without its brackets, the
// host with them. Otherwise it has exactly three fields when it holds exactly two colons,
// the host being everything between them, and no literal. A port field is blanks (the C locale's white space), an
// optional sign, one or more ASCII digits and blanks, in that order, and nothing else. Its value is kept whole in
// decimal (no sign but for a value below zero, no leading zeros) and is a TCP port only from 0 to 65535. A failure is
// always a ParseError that names the expected form and the field that was wrong. A leading "udp:" asks for UDP,
// is no field, and the rest follows the same rules; the form named is then the UDP one.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/forward_argument.h"
#include "common/error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tarvex::fuzz::quoted;
using tarvex::fuzz::require;

constexpr const char* tcp_form = "expected LOCALPORT:HOST:REMOTEPORT";
constexpr const char* udp_form = "expected udp:LOCALPORT:HOST:REMOTEPORT";

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The TCP port that a run of significant digits names, if any: compared as decimal text
// with the largest port, so that no number of any length is ever converted whole.
std::optional<int> tcp_port_of(std::string_view significant) {
    constexpr std::string_view largest = "65535";
    if (significant.size() > largest.size() || (significant.size() == largest.size() && significant > largest)) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(significant.data(), significant.data() + significant.size(), value);
    return value;
}

// Reads a port field left to right, one part of the form after the other.
std::optional<tarvex::PortArgument> model_port(std::string_view field) {
    std::size_t at = 0;
    while (at < field.size() && is_blank(field[at])) ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
    std::size_t digits_begin = at;
    while (at < field.size() && is_digit(field[at])) ++at;
    std::string_view digits = field.substr(digits_begin, at - digits_begin);
    while (at < field.size() && is_blank(field[at])) ++at;
    if (digits.empty() || at != field.size()) return std::nullopt;

    std::size_t first_significant = digits.find_first_not_of('0');
    std::string_view significant = first_significant == std::string_view::npos ? "0" : digits.substr(first_significant);
    tarvex::PortArgument port;
    if (negative && significant != "0") {
        port.decimal = "-" + std::string(significant);
    } else {
        port.decimal = std::string(significant);
        port.tcp_port = tcp_port_of(significant);
    }
    return port;
}

std::string describe(const tarvex::PortArgument& port) {
    return port.decimal + (port.tcp_port ? " (" + std::to_string(*port.tcp_port) + ")" : " (no port)");
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command-line argument is a C string: it ends at the first NUL.
    std::string argument(reinterpret_cast<const char*>(data), size);
    argument.resize(std::min(argument.find('\0'), argument.size()));
    const bool udp = starts_with(argument, "udp:");
    const std::string body = udp ? argument.substr(4) : argument;

    std::string_view text = body;
    std::size_t first_colon = text.find(':');
    const bool bracketed =
        first_colon != std::string_view::npos && first_colon + 1 < text.size() && text[first_colon + 1] == '[';
    // Where the host ends: the colon after it, when the form has one.
    std::size_t host_end = std::string_view::npos;
    std::optional<std::string> literal;
    bool three_fields = false;
    if (bracketed) {
        std::size_t close = text.find(']', first_colon + 2);
        bool closes = close != std::string_view::npos && close > first_colon + 2;
        if (closes && close + 1 < text.size() && text[close + 1] == ':' &&
            text.find(':', close + 2) == std::string_view::npos) {
            host_end = close + 1;
            literal = std::string(text.substr(first_colon + 2, close - first_colon - 2));
            three_fields = true;
        }
    } else if (std::count(body.begin(), body.end(), ':') == 2) {
        host_end = text.rfind(':');
        three_fields = true;
    }
    std::optional<tarvex::PortArgument> local = three_fields ? model_port(text.substr(0, first_colon)) : std::nullopt;
    std::optional<tarvex::PortArgument> remote = three_fields ? model_port(text.substr(host_end + 1)) : std::nullopt;
    std::string_view host = three_fields ? text.substr(first_colon + 1, host_end - first_colon - 1) : "";

    try {
        tarvex::ForwardArgument parsed = tarvex::parse_forward_argument(argument);
        require(three_fields, "accepted a form the model rejects: " + quoted(argument));
        require(local && remote, "accepted a port the model rejects: " + quoted(argument));
        require(parsed.local_port == *local, "local port " + describe(parsed.local_port) + " for " + quoted(argument));
        require(parsed.remote_port == *remote,
                "remote port " + describe(parsed.remote_port) + " for " + quoted(argument));
        require(parsed.remote_host == host, "remote host changed: " + quoted(argument));
        require(parsed.protocol == (udp ? tarvex::ForwardProtocol::udp : tarvex::ForwardProtocol::tcp),
                "protocol changed: " + quoted(argument));
        require(parsed.remote_literal == literal,
                "literal " + quoted(parsed.remote_literal.value_or("(none)")) + " for " + quoted(argument));
    } catch (const tarvex::ParseError& failure) {
        std::string message = failure.what();
        require(starts_with(message, udp ? udp_form : tcp_form), "message does not name the form: " + quoted(message));
        if (!three_fields) {
            bool said = message.find("colon-separated field") != std::string::npos ||
                        (bracketed && message.find("bracket") != std::string::npos);
            require(said, "form failure not said: " + quoted(message));
        } else if (!local) {
            require(message.find("the local port") != std::string::npos, "local port not named: " + quoted(message));
        } else {
            require(!remote, "rejected an argument the model accepts: " + quoted(argument));
            require(message.find("the remote port") != std::string::npos, "remote port not named: " + quoted(message));
        }
    }
    return 0;
}
