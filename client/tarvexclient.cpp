// tarvexclient LOCALPORT:HOST:REMOTEPORT: lets IPv4-only applications on this host
// reach one TCP service over IPv6 (udp:LOCALPORT:HOST:REMOTEPORT: one UDP service).

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_options.h"
#include "client/forward_loop.h"
#include "common/command_line.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"
#include "common/startup.h"

namespace {

// Passed to answer_standard_flags, and printed to standard error after a bad --loops value.
constexpr const char* usage =
    "usage: tarvexclient [--loops N] LOCALPORT:HOST:REMOTEPORT\n"
    "       tarvexclient [--loops N] LOCALPORT:[IPV6]:REMOTEPORT\n"
    "       tarvexclient [--loops N] [--udp-idle SECONDS] [--max-udp-flows N] udp:LOCALPORT:HOST:REMOTEPORT\n"
    "\n"
    "Listens on 127.0.0.1:LOCALPORT and relays each connection to HOST:REMOTEPORT over\n"
    "IPv6 (HOST is resolved to IPv6 addresses only, again for each connection; an IPv6\n"
    "literal in brackets, a zone after % allowed, is connected to as it is). Logs to\n"
    "standard error and to tarvexclient.log in the working directory. Ctrl+C (SIGINT)\n"
    "or SIGTERM stops it; SIGHUP makes it reopen its log file.\n"
    "\n"
    "With udp: it forwards UDP datagrams from 127.0.0.1:LOCALPORT instead, one flow (an\n"
    "IPv6 socket of its own) for each local address and port, HOST looked up for each\n"
    "new flow. A flow ends after 30 s without an answer, 180 s once answered, when the\n"
    "server refuses a datagram, or when it gives way at the flow limit (default 1024).\n"
    "\n"
    "      --udp-idle SECONDS  an answered flow's idle time (1-86400)\n"
    "      --max-udp-flows N   the flows at once (1-1000000)\n"
    "      --loops N           relay in N loops, each on a thread of its own (1-1024;\n"
    "                          default: one per processor this process may use); every\n"
    "                          loop accepts on the listener and keeps each connection\n"
    "                          from accept to close; a udp: argument's flows live in\n"
    "                          one loop\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n";

}  // namespace

// Order matters: standard flags and --loops are answered before start_program sets up logging, and
// failures from parsing or forwarding leave main as exceptions.
int main(int argc, char** argv) {
    using namespace tarvex;
    if (auto status = answer_standard_flags(argc, argv, "tarvexclient", usage)) return *status;
    // "--loops N" before the argument; a bad count ends it before anything is set up.
    int first = 1;
    std::optional<int> loops;
    // --loops is recognised only as the first word; later, "--loops" is taken as the forward
    // argument and fails as one field.
    if (argc > 1 && std::string_view(argv[1]) == "--loops") {
        // A missing value is treated like a malformed one and printed as "(none)".
        loops = argc > 2 ? parse_loop_count(argv[2]) : std::nullopt;
        if (!loops) {
            std::fprintf(stderr, "tarvexclient: malformed value for --loops: %s (a number of loops from 1 to %d)\n%s",
                         argc > 2 ? argv[2] : "(none)", max_loops, usage);
            // Exit status 2, and nothing is logged, since start_program has not run yet.
            return 2;
        }
        // Skips the program name, --loops and its count.
        first = 3;
    }
    start_program("tarvexclient", "DEBUG", "tarvexclient.log");
    // With no words left, the vector is empty and parsing fails with "got no argument".
    ClientCommandLine line = parse_client_command_line(std::vector<std::string>(argv + first, argv + argc));
    const ForwardArgument& target = line.target;
    // Ports are logged as given, normalised and never range-checked here: "udp:0053:[::1]:+53"
    // logs "udp 53 [::1] 53".
    log::info(log::fill(target.protocol == ForwardProtocol::udp ? "udp %s %s %s" : "%s %s %s",
                        {target.local_port.decimal, target.remote_host, target.remote_port.decimal}));
    // The default is one loop per usable processor; a udp: argument still forwards in one loop, as
    // forward_loops_for builds it.
    run_forwarding(target, line.udp, loops.value_or(sys::usable_processors()));
    // Reached only when run_forwarding returns, after the listener's exceptional condition ends
    // the loops.
    return 0;
}
