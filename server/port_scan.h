#pragma once

// The listening-port scanner: which TCP ports have an IPv4 listener and which an IPv6
// one. On Linux the lists come from the kernel's socket-diagnostics interface, on Windows
// from the system's TCP tables (server/tcp_table.h), with the same result. The netstat
// parsing below reads listings in the Windows format, for a Windows host whose tables
// cannot be read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Which listener a connection to 127.0.0.1 on a port reaches. A listener bound to
// 127.0.0.1 itself takes precedence over one bound to all addresses (0.0.0.0), so the
// order of the values is their precedence. A port whose IPv4 listeners are all on other
// addresses (127.0.0.2, 192.0.2.1) reaches none.
enum class LocalReach { no_listener, wildcard_listener, loopback_listener };

// A span of ports, first to last; empty when last < first (no ephemeral range known).
struct PortSpan {
    int first = 1;
    int last = 0;

    bool operator==(const PortSpan&) const = default;
    bool contains(int port) const noexcept { return first <= port && port <= last; }
};

struct ListeningPorts {
    std::vector<int> ipv4;  // distinct, ascending
    std::vector<int> ipv6;  // distinct, ascending
    // What 127.0.0.1 reaches on the ports of ipv4; a port left out reaches no listener.
    std::map<int, LocalReach> ipv4_reach;
    // The kernel's cookie of each IPv4 listener, by port (Linux; empty elsewhere): the
    // name under which the kernel reports its end.
    std::map<int, std::vector<std::uint64_t>> ipv4_cookies = {};
    // UDP, by the same rules: the ports with an IPv4 service socket (bound and not
    // connected: a connected one is a client) and those with an IPv6 one, what 127.0.0.1
    // reaches on the first, and the kernel's cookies of their IPv4 sockets (Linux).
    std::vector<int> udp_ipv4 = {};  // distinct, ascending
    std::vector<int> udp_ipv6 = {};  // distinct, ascending
    std::map<int, LocalReach> udp_ipv4_reach = {};
    std::map<int, std::vector<std::uint64_t>> udp_ipv4_cookies = {};
    // The host's ephemeral ports (Linux net.ipv4.ip_local_port_range, Windows' dynamic
    // range), from which the clients' own UDP sockets take theirs: no service there.
    PortSpan ephemeral = {};

    bool operator==(const ListeningPorts&) const = default;
};

// What 127.0.0.1:port reaches according to `ports`.
LocalReach local_reach(const ListeningPorts& ports, int port);
// The same for UDP.
LocalReach local_udp_reach(const ListeningPorts& ports, int port);

// Adds one IPv4 listener of `port`, which `listener` tells what it serves of
// 127.0.0.1, keeping the listener of highest precedence.
void add_reach(std::map<int, LocalReach>& reach, int port, LocalReach listener);

class ListenerEvents;

// What the bridge loop calls at each scan, and how often a scan is due; tests script it.
// `listener_events`, when given, opens the OS's word of listeners that end (it may
// answer nullptr: none), which brings a scan at once. `reaches_listener`, when given,
// tells for one port alone whether a connection to 127.0.0.1 there reaches an IPv4
// listener now, at a fraction of a listing's cost; it throws SystemError. The loop asks
// it while a port whose bridge closed may come back, and lists only once it says so;
// without it, the loop lists.
struct PortScanner {
    std::function<ListeningPorts()> list;
    double period_seconds;
    std::function<std::unique_ptr<ListenerEvents>()> listener_events = {};
    std::function<bool(int)> reaches_listener = {};
};

// This host's scanner: get_listening_ports, with the period its cost allows (every
// second, from the kernel's listing on Linux and the TCP tables on Windows; every 60 s
// where only the two netstat runs are left, see scanner_preferring_tables), and on Linux
// system_listener_events. On Linux its listings and its reaches_listener go through one
// socket that it opens at once and keeps (a failed request's socket is replaced at the
// next), so that they need no descriptor while the process is out of them.
PortScanner system_port_scanner();

// Both listings of this host. Throws ParseError for a malformed listener line,
// SystemError when the OS cannot be asked.
ListeningPorts get_listening_ports();

// The bridges of a tarvexserver already running on this host, told apart from the IPv6
// services beside it by their owner, not by their look: a service may well listen on
// 0.0.0.0 and, IPv6-only, on [::] (as sshd does). `ports`: those whose IPv6 listeners all
// belong to another tarvexserver process of this network namespace.
// `unreadable_processes`: the tarvexserver processes whose descriptors (or network
// namespace) this one may not look at (another user's, without privilege), whose
// bridges, if any serve this network, are left in the listing. Linux only; none elsewhere.
// Throws SystemError when the listeners cannot be listed.
struct RunningBridges {
    std::set<int> ports;
    std::set<int> udp_ports = {};  // the same for UDP: every IPv6 UDP socket is a bridge
    std::vector<long> unreadable_processes;
};
RunningBridges running_server_bridges();

// The scanner of a host that has a cheap listing (`tables`) and a costly one
// (`listings`, the netstat runs). Reads `tables` once at once: when that throws
// SystemError, logs so once and gives `listings` every 60 s. Else gives `tables` every
// second; a later scan whose `tables` throws SystemError reads `listings` instead (said
// in the log the first time only).
PortScanner scanner_preferring_tables(std::function<ListeningPorts()> tables, std::function<ListeningPorts()> listings);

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
    std::vector<int> ports;           // distinct, ascending
    std::map<int, LocalReach> reach;  // an IPv4 listing's ports that 127.0.0.1 reaches
};

// What a listener line's local address (as "127.0.0.1:80") serves of 127.0.0.1.
LocalReach reach_of_listing_address(const std::string& address);

// Splits a listing into lines, keeps those that pass `keep`, and reads their ports.
ListingPorts ports_from_listing(const std::string& listing, bool (*keep)(std::string_view));

}  // namespace tarvex
