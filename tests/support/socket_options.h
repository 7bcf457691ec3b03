#pragma once

// What the tests read back of a socket's options, one implementation file per OS.

#include "common/os/net.h"

namespace tarvex::test {

// Whether TCP keepalive is on for the socket. Throws SystemError when the OS cannot say.
bool keepalive_on(const net::Socket& socket);

}  // namespace tarvex::test
