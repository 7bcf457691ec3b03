// Fuzzes the client's argument reader on arbitrary text against a plain model: three
// colon-separated fields; each port field, without the blanks around it, is an
// optional sign and ASCII digits, kept whole in decimal and usable as a number only
// within 0-65535. A failure is always a ParseError that names the expected form and
// the field that was wrong.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/forward_argument.h"
#include "common/error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tarvex::fuzz::quoted;
using tarvex::fuzz::require;

constexpr const char* expected_form = "expected LOCALPORT:HOST:REMOTEPORT";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<tarvex::PortArgument> model_port(const std::string& field) {
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && is_blank(field[begin])) ++begin;
    while (end > begin && is_blank(field[end - 1])) --end;
    bool negative = false;
    if (begin < end && (field[begin] == '+' || field[begin] == '-')) negative = field[begin++] == '-';
    if (begin == end) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        if (field[i] < '0' || field[i] > '9') return std::nullopt;
    }
    std::string digits = field.substr(begin, end - begin);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    tarvex::PortArgument port;
    if (negative && digits != "0") {
        port.decimal = "-" + digits;
    } else {
        port.decimal = digits;
        if (digits.size() <= 5 && std::stoi(digits) <= 65535) port.tcp_port = std::stoi(digits);
    }
    return port;
}

std::string describe(const tarvex::PortArgument& port) {
    return port.decimal + (port.tcp_port ? " (" + std::to_string(*port.tcp_port) + ")" : " (no port)");
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command-line argument is a C string: it ends at the first NUL.
    std::string argument(reinterpret_cast<const char*>(data), size);
    argument.resize(std::min(argument.find('\0'), argument.size()));
    std::vector<std::string> fields = split(argument);
    std::optional<tarvex::PortArgument> local = fields.size() == 3 ? model_port(fields[0]) : std::nullopt;
    std::optional<tarvex::PortArgument> remote = fields.size() == 3 ? model_port(fields[2]) : std::nullopt;
    try {
        tarvex::ForwardArgument parsed = tarvex::parse_forward_argument(argument);
        require(fields.size() == 3, "accepted " + std::to_string(fields.size()) + " fields: " + quoted(argument));
        require(local && remote, "accepted a port the model rejects: " + quoted(argument));
        require(parsed.local_port == *local, "local port " + describe(parsed.local_port) + " for " + quoted(argument));
        require(parsed.remote_port == *remote,
                "remote port " + describe(parsed.remote_port) + " for " + quoted(argument));
        require(parsed.remote_host == fields[1], "remote host changed: " + quoted(argument));
    } catch (const tarvex::ParseError& failure) {
        std::string message = failure.what();
        require(starts_with(message, expected_form), "message does not name the form: " + quoted(message));
        if (fields.size() != 3) {
            require(message.find("colon-separated field") != std::string::npos,
                    "field-count failure not said: " + quoted(message));
        } else if (!local) {
            require(message.find("the local port") != std::string::npos, "local port not named: " + quoted(message));
        } else {
            require(!remote, "rejected an argument the model accepts: " + quoted(argument));
            require(message.find("the remote port") != std::string::npos, "remote port not named: " + quoted(message));
        }
    }
    return 0;
}
