#pragma once

// The listening-port scanner: which TCP ports have an IPv4 listener and which an IPv6
// one. The netstat parsing below reads listings in the Windows format; on Linux the
// lists come from the kernel's socket-diagnostics interface with the same result.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

struct ListeningPorts {
    std::vector<int> ipv4;              // distinct, ascending
    std::vector<int> ipv6;              // distinct, ascending
    std::set<int> ipv4_loopback_only;   // ipv4 ports whose every listener is on 127.0.0.0/8

    bool operator==(const ListeningPorts&) const = default;
};

// What the bridge loop calls at each scan; tests script it.
using PortScanner = std::function<ListeningPorts()>;

// Both listings of this host. Throws ParseError for a malformed listener line,
// SystemError when the OS cannot be asked.
ListeningPorts get_listening_ports();

// Runs cmd through the command shell and returns its standard output with every line
// break (CR LF, or a lone CR) turned into "\n".
std::string get_output(const std::string& cmd);

// The two line filters of the listings.
bool is_ipv4_listener_line(std::string_view line);
bool is_ipv6_listener_line(std::string_view line);

// The local-address column of each line, in order. Throws ParseError for a line with
// fewer than three blank-separated fields.
std::vector<std::string> parse(const std::vector<std::string>& lines);

// The port after the last colon of an address: a decimal whole number (an optional
// sign and digits, of any length). Its range is not looked at here: a port outside
// 0-65535 fails where its bridge is opened, which puts it on the ignore list. A value
// beyond int is kept at int's limits. Throws ParseError when there is no colon or the
// text after it is not such a number.
int get_port(const std::string& address);

struct ListingPorts {
    std::vector<int> ports;        // distinct, ascending
    std::set<int> loopback_only;   // ports whose every kept line is on a 127.x.x.x address
};

// Splits a listing into lines, keeps those that pass `keep`, and reads their ports.
ListingPorts ports_from_listing(const std::string& listing, bool (*keep)(std::string_view));

}  // namespace tarvex
