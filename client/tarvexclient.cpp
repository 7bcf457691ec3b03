// tarvexclient LOCALPORT:HOST:REMOTEPORT: lets IPv4-only applications on this host
// reach one TCP service over IPv6.

#include <string>

#include "client/forward_argument.h"
#include "client/forward_loop.h"
#include "common/command_line.h"
#include "common/error.h"
#include "common/log.h"
#include "common/startup.h"

namespace {

constexpr const char* usage =
    "usage: tarvexclient LOCALPORT:HOST:REMOTEPORT\n"
    "       tarvexclient LOCALPORT:[IPV6]:REMOTEPORT\n"
    "\n"
    "Listens on 127.0.0.1:LOCALPORT and relays each connection to HOST:REMOTEPORT over\n"
    "IPv6 (HOST is resolved to IPv6 addresses only, again for each connection; an IPv6\n"
    "literal in brackets, a zone after % allowed, is connected to as it is). Logs to\n"
    "standard error and to tarvexclient.log in the working directory. Ctrl+C (SIGINT)\n"
    "or SIGTERM stops it; SIGHUP makes it reopen its log file.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex;
    if (auto status = answer_standard_flags(argc, argv, "tarvexclient", usage)) return *status;
    start_program("tarvexclient", "DEBUG", "tarvexclient.log");
    if (argc < 2) throw ParseError("expected LOCALPORT:HOST:REMOTEPORT, got no argument");
    ForwardArgument target = parse_forward_argument(argv[1]);
    log::info(log::fill("%s %s %s", {target.local_port.decimal, target.remote_host, target.remote_port.decimal}));
    run_forwarding(target);
    return 0;
}
