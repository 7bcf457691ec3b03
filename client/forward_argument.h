#pragma once

// The client's one argument, LOCALPORT:HOST:REMOTEPORT.

#include <string>

namespace tarvex {

struct ForwardArgument {
    // Ports as read; their range is checked only where they are used, so a value
    // beyond any port (saturated at the limits of long long) is kept as it is.
    long long local_port = 0;
    std::string remote_host;
    long long remote_port = 0;
};

// Splits at every colon into exactly three fields and reads both ports as decimal
// whole numbers (blanks around them, a sign and leading zeros allowed). Throws
// ParseError that names the expected form and what was wrong.
ForwardArgument parse_forward_argument(const std::string& argument);

// Reads one port field; the rules above. Throws ParseError.
long long parse_port_field(const std::string& field, const char* which);

}  // namespace tarvex
