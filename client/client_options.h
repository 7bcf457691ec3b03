#pragma once

// The client's command line: [--udp-idle SECONDS] [--max-udp-flows N] ARGUMENT, the
// options for a udp: argument alone.

#include <string>
#include <vector>

#include "client/forward_argument.h"
#include "client/udp_forward.h"

namespace tarvex {

struct ClientCommandLine {
    ForwardArgument target;
    UdpForwardSettings udp;
};

// `arguments` without the program's name. --udp-idle takes 1-86400 seconds (the idle
// time of an answered flow; an unanswered one ends after 30 s, or sooner if that is
// shorter), --max-udp-flows 1-1000000 flows; each at most once. The first other word is
// the argument (parse_forward_argument). Throws ParseError.
ClientCommandLine parse_client_command_line(const std::vector<std::string>& arguments);

}  // namespace tarvex
