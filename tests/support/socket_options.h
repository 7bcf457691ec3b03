#pragma once

// What the tests read back of a socket's options, and the OS calls they make that the
// platform layer does not offer; one implementation file per OS.

#include "common/os/net.h"

namespace tarvex::test {

// Whether TCP keepalive is on for the socket. Throws SystemError when the OS cannot say.
bool keepalive_on(const net::Socket& socket);

// Sends one urgent (out-of-band) byte, "!". Throws SystemError when the OS does not.
void send_urgent_byte(const net::Socket& socket);

}  // namespace tarvex::test
