/*
 * The same two calls through Winsock; a failure becomes SystemError with the code from
 * WSAGetLastError.
 */
#include "common/error.h"
#include "common/os/windows_api.h"
#include "tests/support/socket_options.h"

namespace tarvex::test {

bool keepalive_on(const net::Socket& socket) {
    // SIO_KEEPALIVE_VALS with onoff set turns SO_KEEPALIVE on as well.
    DWORD value = 0;
    // Winsock takes the length as int and the value as char*; any nonzero value read back means
    // on.
    int length = static_cast<int>(sizeof value);
    if (::getsockopt(static_cast<SOCKET>(socket.native()), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value),
                     &length) != 0) {
        throw SystemError("getsockopt SO_KEEPALIVE", ::WSAGetLastError());
    }
    return value != 0;
}

void send_urgent_byte(const net::Socket& socket) {
    // Winsock raises no SIGPIPE, so no flag is needed beside MSG_OOB.
    if (::send(static_cast<SOCKET>(socket.native()), "!", 1, MSG_OOB) != 1) {
        throw SystemError("send MSG_OOB", ::WSAGetLastError());
    }
}

}  // namespace tarvex::test
