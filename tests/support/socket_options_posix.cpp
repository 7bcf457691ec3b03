/*
 * Reads SO_KEEPALIVE and sends one out-of-band byte on a POSIX socket, turning a failure into
 * SystemError with errno.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/error.h"
#include "tests/support/socket_options.h"

namespace tarvex::test {

bool keepalive_on(const net::Socket& socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(static_cast<int>(socket.native()), SOL_SOCKET, SO_KEEPALIVE, &value, &length) != 0) {
        throw SystemError("getsockopt SO_KEEPALIVE", errno);
    }
    return value != 0;
}

void send_urgent_byte(const net::Socket& socket) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE as a SystemError, rather than SIGPIPE ending the
    // test process.
    if (::send(static_cast<int>(socket.native()), "!", 1, MSG_OOB | MSG_NOSIGNAL) != 1) {
        throw SystemError("send MSG_OOB", errno);
    }
}

}  // namespace tarvex::test
