// tarvexserver: gives every IPv4-only TCP listener of this host an IPv6 bridge.

#include "common/command_line.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/service.h"
#include "common/startup.h"
#include "server/main_loop.h"

namespace {

constexpr const char* usage =
    "usage: tarvexserver\n"
    "\n"
    "Bridges every IPv4-only TCP listener of this host to IPv6: for each port that has\n"
    "IPv4 listeners and no IPv6 one, listens on [::]:port when 127.0.0.1:port reaches a\n"
    "listener on 0.0.0.0, else on [::1]:port, and relays each connection to 127.0.0.1:port.\n"
    "Scans the listeners every second (every 60 seconds on Windows). Logs to standard\n"
    "error and to tarvexserver.log in the working directory. Ctrl+C (SIGINT) or SIGTERM\n"
    "stops it; SIGHUP makes it reopen its log file. Started by the Windows service\n"
    "manager, it runs as the service tarvexserver and logs in %ProgramData%\\tarvex.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

void run_bridge_loop() {
    using namespace tarvex;
    try {
        MainLoop loop;
        loop.run();
    } catch (const ConsoleInterrupt&) {
        log::debug("keyboard interrupt!");
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex;
    if (auto status = answer_standard_flags(argc, argv, "tarvexserver", usage)) return *status;
    // From a console (and always on POSIX) this starts and runs the loop right here.
    return service::run(
        {"tarvexserver", "tarvex", [] { start_program("tarvexserver", "INFO", "tarvexserver.log"); }, run_bridge_loop});
}
