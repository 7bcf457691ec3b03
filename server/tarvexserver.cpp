// tarvexserver: gives every IPv4-only TCP listener of this host an IPv6 bridge.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/routes.h"
#include "common/os/service.h"
#include "common/os/system.h"
#include "common/startup.h"
#include "common/version.h"
#include "server/bridge_plan.h"
#include "server/main_loop.h"
#include "server/server_options.h"
#include "server/source_address.h"
#include "server/source_pool.h"

namespace {

// Printed by --help after the usage lines.
constexpr const char* help_text =
    "\n"
    "Bridges every IPv4-only TCP listener of this host to IPv6: for each port that has\n"
    "IPv4 listeners and no IPv6 one, listens on [::]:port when 127.0.0.1:port reaches a\n"
    "listener on 0.0.0.0, else on [::1]:port, and relays each connection to 127.0.0.1:port.\n"
    "Scans the listeners every second (every 60 seconds on a Windows host whose TCP\n"
    "tables cannot be read, through netstat); on Linux also at once when the kernel\n"
    "reports that a bridged port's IPv4 listener ended. UDP services are bridged\n"
    "by the same rules (not the ephemeral range, nor DHCP, NetBIOS, SSDP,\n"
    "mDNS, LLMNR), each client's datagrams in a flow of their own. Logs to standard\n"
    "error and to tarvexserver.log in the working directory. Ctrl+C (SIGINT) or SIGTERM\n"
    "stops it; SIGHUP makes it reopen its log file. Started by the Windows service\n"
    "manager, it runs as the service tarvexserver and logs in %ProgramData%\\tarvex.\n"
    "A client from ::1 reaches the service from 127.0.0.1; every other client (one\n"
    "per /64) from an address of its own in the source pool, the same in every run.\n"
    "The pool needs the route \"ip route add local 240.0.0.0/4 dev lo src 127.0.0.1\"\n"
    "(src: what a UDP service on 0.0.0.0 sends a pooled client leaves from 127.0.0.1),\n"
    "which the server adds itself when run as root; without it clients come from\n"
    "127.1.0.0-127.255.255.254 (on Windows always), as the log says once at start.\n"
    "Any argument other than those below ends it at once with status 2.\n"
    "\n"
    "  --plan         list this host's listeners once, print for each port whether and\n"
    "                 where a bridge would be opened now and why, and exit, binding\n"
    "                 nothing and writing no log: one line per port in port order,\n"
    "                 blank-separated PORT BRIDGE REASON WHY, under a header line;\n"
    "                 BRIDGE is [::], [::1] or - (none), REASON one of wildcard,\n"
    "                 loopback, unreachable, ipv6, privileged, excluded; takes the\n"
    "                 options below that choose ports and clients\n"
    "  --exclude PORTS\n"
    "                 never bridge these ports; PORTS is PORT[-PORT][,PORT[-PORT]...],\n"
    "                 e.g. 25,3306,8000-8099; may be repeated\n"
    "  --only PORTS   bridge these ports alone (less those of --exclude); may be repeated\n"
    "  --allow PREFIX serve only clients in this IPv6 prefix (e.g. 2001:db8::/32, or one\n"
    "                 address); may be repeated; ::1 is always allowed; a client outside\n"
    "                 every prefix is closed at once, without a connection to the service\n"
    "  --max-per-network N\n"
    "                 connections at once from one client network (its /64; each address\n"
    "                 of ::1 and fe80::/10 on its own); a connection past it is closed at\n"
    "                 once. Default: an eighth of the descriptor limit (one network holds\n"
    "                 at most a quarter of the descriptors), not counting ::1\n"
    "  --proxy-protocol PORT[:v1|:v2][,...]\n"
    "                 send the service on PORT a PROXY protocol header (v2 unless v1 is\n"
    "                 given) naming the IPv6 client and bridge addresses, before any byte\n"
    "                 of the client's; may be repeated\n"
    "  --udp-idle SECONDS\n"
    "                 end a UDP flow whose service has answered after this long without\n"
    "                 a datagram either way (default 180; one not yet answered: 30, or\n"
    "                 this if shorter)\n"
    "  --max-udp-flows N\n"
    "                 UDP flows at once in all (default: a quarter of the descriptor\n"
    "                 limit, 64 to 65536); past it the idlest flow gives way\n"
    "  --max-udp-flows-per-network N\n"
    "                 UDP flows at once from one client network (default 256); past it\n"
    "                 that network's idlest flow gives way\n"
    "  --loops N      relay in N loops, each on a thread of its own (1-1024; default:\n"
    "                 one per processor this process may use); every loop accepts on\n"
    "                 every bridge and keeps each connection from accept to close\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --source-address CLIENT...\n"
    "                 print \"CLIENT SOURCE\" for each IPv6 client address: the IPv4\n"
    "                 address of the source pool its connections reach the services\n"
    "                 from; then exit\n"
    "      --source-pool PREFIX\n"
    "                 the source pool, an IPv4 prefix outside loopback, the private\n"
    "                 and carrier-grade NAT ranges, link-local and multicast\n"
    "                 (default 240.0.0.0/4; Linux only); with --plan, before\n"
    "                 --source-address, or alone\n";

// --source-address: 0 when every argument was a client address the bridge can see, else 2.
int print_source_addresses(const std::vector<std::string>& clients, const tarvex::Ipv4Prefix& pool) {
    using namespace tarvex;
    // Windows has no pool: its clients keep their loopback addresses.
    SourceMapping mapping = net::has_source_pools() ? SourceMapping::from_pool(pool) : SourceMapping::loopback_range();
    // The status starts at 0 and turns to 2 on the first refused client, but every argument is
    // still read. For example, with three clients where the second is refused, the first and third
    // are printed, the second's reason goes to standard error, and the result is 2.
    int status = 0;
    for (const std::string& text : clients) {
        // A client that cannot be read comes back with a non-empty refusal rather than an
        // exception; an empty refusal means its octets hold the address.
        ClientAddress client = read_client_address(text);
        if (client.refusal.empty()) {
            // The line repeats the argument exactly as it was typed, then gives the IPv4 source
            // that the chosen mapping picks for its octets.
            std::printf("%s %s\n", text.c_str(), ipv4_text(mapping.source_for(client.octets)).c_str());
        } else {
            std::fprintf(stderr, "tarvexserver: --source-address %s: %s\n", text.c_str(), client.refusal.c_str());
            status = 2;
        }
    }
    return status;
}

// The pool is checked (and its route added, where the process may) once the log is set
// up, so that a start without it says so there.
void run_bridge_loop(const tarvex::ServerOptions& options) {
    using namespace tarvex;
    // print_plan makes the same call with true as its last argument; here the SourceChoice gives
    // the mapping the loop uses, plus a record line and a route warning, either of which may be
    // empty.
    SourceChoice sources = choose_sources(options.source_pool, options.source_pool_named, *host_source_probes(), false);
    // A local that lives until run_bridge_loop returns, so whatever it holds lasts for the whole
    // of loop.run() and is let go only after the loop ends.
    AddedPoolRoute route(sources);
    // The record goes to info level and a route warning to error level, so each is written only
    // when it has text, and only after the log exists.
    if (!sources.record.empty()) log::info(sources.record);
    if (!sources.route_warning.empty()) log::error(sources.route_warning);
    // Only ConsoleInterrupt is caught here; any other exception from building or running the loop
    // leaves this function.
    try {
        // The loop count falls back to the processors this process may use when --loops was not
        // given.
        MainLoop loop(system_port_scanner(), {}, options.bridge, sources.mapping,
                      options.loops.value_or(sys::usable_processors()));
        loop.run();
    } catch (const ConsoleInterrupt&) {
        // An interrupt is an ordinary end of the run: a debug line, then a normal return.
        log::debug("keyboard interrupt!");
    }
}

// The decisions of the loop's first scan, made on one listing of this host and printed
// instead of acted on, from the loop's own scanner (on Windows, netstat where the TCP
// tables cannot be read), then the line of the clients' source. Nothing is bound and no
// log is set up.
int print_plan(const tarvex::ServerOptions& options) {
    using namespace tarvex;
    const BridgeSettings& settings = options.bridge;
    std::string table;
    try {
        // One listing of the host; an Error from it or from any later step of the plan ends --plan
        // with status 1 and no table.
        ListeningPorts ports = system_port_scanner().list();
        RunningBridges running = running_server_bridges();
        // Sockets of another running tarvexserver that cannot be inspected only cause a warning,
        // and the plan goes on. For example, processes 12 and 34 are joined as "process 12, 34".
        if (!running.unreadable_processes.empty()) {
            std::string processes;
            for (long pid : running.unreadable_processes)
                processes += (processes.empty() ? "" : ", ") + std::to_string(pid);
            std::fprintf(stderr,
                         "tarvexserver: cannot look at the sockets of the running tarvexserver (process %s) - if it "
                         "serves this network, its bridges show as IPv6 listeners; run the plan as its user or as "
                         "root\n",
                         processes.c_str());
        }
        // Ports listed as the running server's TCP and UDP bridges are taken out first, so its
        // bridges are not read as the services' own IPv6 listeners.
        ports = without_running_bridges(std::move(ports), running.ports, running.udp_ports);
        // TCP and UDP are planned from the same listing, with the same bind check and port choice.
        // UDP rows are appended after the TCP ones, so the table lists TCP first.
        std::vector<PortPlan> plan = plan_bridges(ports, sys::may_bind_port, settings.ports);
        std::vector<PortPlan> udp = plan_udp_bridges(ports, sys::may_bind_port, settings.ports);
        plan.insert(plan.end(), udp.begin(), udp.end());
        table = plan_table(plan, settings);
    } catch (const Error& failure) {
        std::fprintf(stderr, "tarvexserver: cannot list this host's listeners: %s\n", failure.what());
        return 1;
    }
    // Added only once the listing has succeeded, outside the try, and with true where
    // run_bridge_loop passes false.
    table +=
        choose_sources(options.source_pool, options.source_pool_named, *host_source_probes(), true).plan_line + "\n";
    // fflush runs even when fputs has failed; either failure gives status 1, for example when
    // standard output is a closed pipe.
    bool written = std::fputs(table.c_str(), stdout) >= 0;
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex;
    // Passed to the service code rather than called here, so the log is set up only on the refuse
    // and serve paths, never for --help, --version, --plan or --source-address.
    auto start = [] { start_program("tarvexserver", "INFO", "tarvexserver.log"); };
    // Before anything is bound: a typo must not start the bridges. A console is told
    // why; a service, which has none, says it in its log and in its exit code.
    ParsedOptions parsed = parse_server_options(std::vector<std::string>(argv + 1, argv + argc));
    // A bad command line never reaches the switch. The empty lambda is the body, so nothing runs
    // past the refusal.
    if (!parsed.options) {
        return service::refuse_command_line({"tarvexserver", "tarvex", start, [] {}}, "tarvexserver: " + parsed.error,
                                            server_usage_lines);
    }
    const ServerOptions& options = *parsed.options;
    switch (options.command) {
        case ServerCommand::help:
            std::fputs(server_usage_lines, stdout);
            std::fputs(help_text, stdout);
            // Help fails with status 1 only if its output cannot be flushed; the version line's
            // printf is not checked.
            return std::fflush(stdout) == 0 ? 0 : 1;
        case ServerCommand::show_version: std::printf("tarvexserver %s\n", version); return 0;
        case ServerCommand::plan: return print_plan(options);
        case ServerCommand::source_address: return print_source_addresses(options.clients, options.source_pool);
        // Only serve leaves the switch for service::run, whose body lambda captures options by
        // copy, so the loop owns its own ServerOptions.
        case ServerCommand::serve: break;
    }
    // From a console (and always on POSIX) this starts and runs the loop right here.
    return service::run({"tarvexserver", "tarvex", start, [options] { run_bridge_loop(options); }});
}
