/*
 * Reads the client's command line: options first, then the forward argument, which
 * parse_forward_argument reads, and words after it are never looked at. Each option goes through
 * option_value, which stores it in its own optional, so a repeat fails. After the loop, the
 * options are refused for any argument that is not udp:, and are then copied into the returned
 * UdpForwardSettings.
 */
#include "client/client_options.h"

#include <optional>

#include "common/command_line.h"
#include "common/error.h"

namespace tarvex {

namespace {

constexpr int max_udp_idle_seconds = 86400;
// 5 and 7 at the calls below are the digit counts of these two maxima.
constexpr int max_udp_flows = 1000000;

// The option's value, within 1..most; it must come once.
int option_value(const std::vector<std::string>& arguments, std::size_t& at, std::optional<int>& seen, int most,
                 std::size_t digits) {
    const std::string& option = arguments[at];
    if (seen) throw ParseError(option + " given twice");
    if (at + 1 == arguments.size()) throw ParseError(option + " needs a value");
    // Advancing the caller's index makes the loop's own ++at step past the value: for
    // {"--udp-idle", "60", "udp:1:h:2"}, at goes 0 to 1 here, then to 2 for the argument.
    const std::string& text = arguments[++at];
    std::optional<int> value = read_decimal(text, digits);
    if (!value || *value < 1 || *value > most) {
        throw ParseError(option + " takes a whole number from 1 to " + std::to_string(most) + ", got \"" + text + "\"");
    }
    seen = value;
    return *value;
}

}  // namespace

ClientCommandLine parse_client_command_line(const std::vector<std::string>& arguments) {
    std::optional<int> idle;
    std::optional<int> flows;
    std::optional<ForwardArgument> target;
    for (std::size_t at = 0; at < arguments.size() && !target; ++at) {
        if (arguments[at] == "--udp-idle") {
            option_value(arguments, at, idle, max_udp_idle_seconds, 5);
        } else if (arguments[at] == "--max-udp-flows") {
            option_value(arguments, at, flows, max_udp_flows, 7);
        } else {
            target = parse_forward_argument(arguments[at]);
        }
    }
    if (!target) throw ParseError("expected LOCALPORT:HOST:REMOTEPORT, got no argument");
    if ((idle || flows) && target->protocol != ForwardProtocol::udp) {
        // With both options given, the failure names --udp-idle.
        throw ParseError(std::string(idle ? "--udp-idle" : "--max-udp-flows") + " is for a udp: argument alone");
    }
    ClientCommandLine line{*target, {}};
    if (idle) line.udp.idle = FlowIdleTimes::answered_for(*idle);
    // One count sets both the total and the per-network limit.
    if (flows) line.udp.limits.total = line.udp.limits.per_network = static_cast<std::size_t>(*flows);
    return line;
}

}  // namespace tarvex
