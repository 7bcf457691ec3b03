#pragma once

#include "client/forward_argument.h"
#include "client/udp_forward.h"

namespace tarvex {

// Listens on 127.0.0.1 at the local port and relays every accepted connection to the
// remote host over IPv6; for a udp: argument, forwards its datagrams (UdpForward, with
// `udp`) instead. Returns when the listener shows an exceptional condition; failures of
// start-up and of the wait, and the console interrupt, leave as exceptions.
void run_forwarding(const ForwardArgument& target, const UdpForwardSettings& udp = {});

}  // namespace tarvex
