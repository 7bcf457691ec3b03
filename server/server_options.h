#pragma once

// tarvexserver's command line: which command it runs (the bridge loop, --plan,
// --source-address, --help, --version) and the operator's settings that the loop and
// --plan share. Parsing is pure: a malformed or unknown argument is an error text, never
// a guess, so that nothing is bound on a typo.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/connection/udp_flow_table.h"
#include "server/source_address.h"

namespace tarvex {

// The usage lines that a refused command line prints to standard error (after its error
// line) and --help starts with.
extern const char* const server_usage_lines;

struct PortRange {
    int first = 0;
    int last = 0;  // first <= last

    bool operator==(const PortRange&) const = default;
};

// Which ports may have a bridge: --only (bridge these alone) and --exclude (never these).
struct PortSelection {
    std::vector<PortRange> only;  // empty: every port
    std::vector<PortRange> excluded;

    bool operator==(const PortSelection&) const = default;
    bool names_only() const noexcept { return !only.empty(); }
    bool is_excluded(int port) const noexcept;
    // --only is given and does not name the port.
    bool left_out_by_only(int port) const noexcept;
};

struct Ipv6Prefix {
    std::array<std::uint8_t, 16> octets = {};  // bits past `length` are zero
    int length = 128;
    std::string text;  // as the operator wrote it: "fd00::/8"

    bool operator==(const Ipv6Prefix&) const = default;
    bool contains(const std::array<std::uint8_t, 16>& address) const noexcept;
};

enum class ProxyVersion { v1, v2 };

// What the bridge loop is told by the command line.
struct BridgeSettings {
    PortSelection ports;
    std::vector<Ipv6Prefix> allowed;               // empty: every client (::1 always)
    std::optional<int> max_per_network;            // nullopt: the default (default_max_per_network)
    std::map<int, ProxyVersion> proxy_ports;       // the ports whose service reads a PROXY header
    std::optional<int> udp_idle_seconds;           // an answered UDP flow's idle time; nullopt: the default
    std::optional<int> max_udp_flows;              // nullopt: udp_flow_limits's default
    std::optional<int> max_udp_flows_per_network;  // nullopt: 256

    bool operator==(const BridgeSettings&) const = default;
};

enum class ServerCommand { serve, plan, source_address, help, show_version };

struct ServerOptions {
    ServerCommand command = ServerCommand::serve;
    BridgeSettings bridge;
    std::vector<std::string> clients;  // --source-address: the client addresses, as given
    // --source-pool: the pool bridged clients come from on Linux (source_pool.h).
    Ipv4Prefix source_pool = default_source_pool;
    bool source_pool_named = false;
    // --loops: the loops that relay (nullopt: one per processor this process may use).
    std::optional<int> loops;

    bool operator==(const ServerOptions&) const = default;
};

struct ParsedOptions {
    std::optional<ServerOptions> options;  // nullopt when refused
    std::string error;                     // why, one line without the program's name
};

// The arguments after the program's name. Accepted:
//   --help / -h, --version (anywhere, alone or beside other valid options);
//   --plan with any of the bridge options;
//   --source-address CLIENT... with client addresses alone (nothing that starts with '-';
//     whether each is an address is the command's to say);
//   --source-pool PREFIX (once) with any of these but --help and --version, before
//     --source-address; PREFIX an IPv4 prefix that pool_refusal accepts;
//   the bridge options alone (the loop): --exclude PORTS, --only PORTS (repeatable),
//     --allow PREFIX (repeatable), --max-per-network N, --proxy-protocol PORT[:v1|:v2][,...]
//     (repeatable; a port given twice must give the same version), --udp-idle SECONDS
//     (1-86400), --max-udp-flows N, --max-udp-flows-per-network N (each at most once), --loops N (once; N
//     1-1024, see parse_loop_count), with --source-pool too.
// PORTS is PORT[-PORT][,PORT[-PORT]...], each PORT 1-65535 in decimal, a range ascending.
// PREFIX is an IPv6 address, optionally /LENGTH (0-128), without a zone and with no bit set
// past its length. N is 1-1000000.
ParsedOptions parse_server_options(const std::vector<std::string>& arguments);

// The default connections at once per client network: a quarter of the descriptors,
// two of which each connection holds (its accepted and its outbound socket), at least 1;
// for no limit (0: Windows has none per process) as for 65536.
int default_max_per_network(long long descriptor_limit) noexcept;

// The UDP flows' idle times: by default 30 s until the service has answered and 180 s
// from then on; --udp-idle gives the second, and the first where it is shorter.
FlowIdleTimes udp_idle_times(const BridgeSettings& settings) noexcept;
// The UDP flow limits: by default a quarter of the descriptors in all (64 to 65536; as for
// 65536 where there is no limit per process) and 256 per client network.
FlowLimits udp_flow_limits(const BridgeSettings& settings, long long descriptor_limit) noexcept;

}  // namespace tarvex
