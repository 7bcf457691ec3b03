// POSIX: no service manager to talk to. systemd runs the program as it is, in the
// working directory of its unit, and stops it with SIGTERM, the console interrupt.

#include "common/os/service.h"

namespace tarvex::service {

int run(const Program& program) {
    program.start();
    program.run();
    return 0;
}

}  // namespace tarvex::service
