#pragma once

#include "client/forward_argument.h"
#include "client/udp_forward.h"

namespace tarvex {

// Listens on 127.0.0.1 at the local port and relays every accepted connection to the
// remote host over IPv6, in `loops` loops (loop_group.h) that all accept on the one
// listener; for a udp: argument, forwards its datagrams (UdpForward, with `udp`) in one
// loop instead. Returns when the listener shows an exceptional condition (watched for
// with one loop alone: a listener shared by several loops asks for no urgent data);
// failures of start-up and of the wait, and the console interrupt, leave as exceptions.
void run_forwarding(const ForwardArgument& target, const UdpForwardSettings& udp = {}, int loops = 1);

}  // namespace tarvex
