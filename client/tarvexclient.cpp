// tarvexclient LOCALPORT:HOST:REMOTEPORT: lets IPv4-only applications on this host
// reach one TCP service over IPv6 (udp:LOCALPORT:HOST:REMOTEPORT: one UDP service).

#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/forward_loop.h"
#include "common/command_line.h"
#include "common/error.h"
#include "common/log.h"
#include "common/startup.h"

namespace {

constexpr const char* usage =
    "usage: tarvexclient LOCALPORT:HOST:REMOTEPORT\n"
    "       tarvexclient LOCALPORT:[IPV6]:REMOTEPORT\n"
    "       tarvexclient [--udp-idle SECONDS] [--max-udp-flows N] udp:LOCALPORT:HOST:REMOTEPORT\n"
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
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex;
    if (auto status = answer_standard_flags(argc, argv, "tarvexclient", usage)) return *status;
    start_program("tarvexclient", "DEBUG", "tarvexclient.log");
    ClientCommandLine line = parse_client_command_line(std::vector<std::string>(argv + 1, argv + argc));
    const ForwardArgument& target = line.target;
    log::info(log::fill(target.protocol == ForwardProtocol::udp ? "udp %s %s %s" : "%s %s %s",
                        {target.local_port.decimal, target.remote_host, target.remote_port.decimal}));
    run_forwarding(target, line.udp);
    return 0;
}
