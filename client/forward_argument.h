#pragma once

// The client's one argument, LOCALPORT:HOST:REMOTEPORT or LOCALPORT:[IPV6]:REMOTEPORT for
// TCP, the same after "udp:" for UDP.

#include <optional>
#include <string>

namespace tarvex {

// One port field as read. Its range is checked only where the port is used, so a value
// beyond any port is kept as it is: whole, in decimal, for the records and the failure
// that names it.
struct PortArgument {
    // The value in decimal with no blanks, "+" or leading zeros, and "-" only before a
    // value below zero, however long: "80", "-1", "99999999999999999999".
    std::string decimal;
    // The value when it is a TCP port number (0-65535); nullopt otherwise.
    std::optional<int> tcp_port;

    bool operator==(const PortArgument&) const = default;
};

enum class ForwardProtocol { tcp, udp };

struct ForwardArgument {
    ForwardProtocol protocol = ForwardProtocol::tcp;
    PortArgument local_port;
    std::string remote_host;  // as given, brackets included: what the records show
    // The text between the brackets of a host given as [IPV6]: an IPv6 literal (a zone
    // after '%' allowed), connected to as it is, with no lookup. nullopt for a host name.
    std::optional<std::string> remote_literal;
    PortArgument remote_port;
};

// A leading "udp:" (lower case) asks for UDP and is not a field. The rest
// splits at every colon into exactly three fields and reads both ports as decimal
// whole numbers (blanks around them, a sign and leading zeros allowed). A host field that
// starts with '[' runs to the first ']', whatever colons it holds; the bracket must close,
// hold something and be followed by the last colon. What the brackets hold is looked at
// where it is used, not here. Throws ParseError that names the expected form and what
// was wrong.
ForwardArgument parse_forward_argument(const std::string& argument);

// The port for the socket call that `where` names ("bind 127.0.0.1"). One outside the
// TCP and UDP range fails here as the socket layer fails it (net::port_out_of_range),
// naming the value as it was given, which may not fit any integer type.
int usable_port(const PortArgument& port, const std::string& where);

// Reads one port field; the rules above. `form` opens the failure's text. Throws ParseError.
PortArgument parse_port_field(const std::string& field, const char* which,
                              const char* form = "expected LOCALPORT:HOST:REMOTEPORT");

}  // namespace tarvex
