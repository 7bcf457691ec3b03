#pragma once

// Reading the kernel's socket-diagnostics (NETLINK_SOCK_DIAG) replies, apart from the
// socket that fetches them so that the reader can be tested on any bytes.

#include <cstddef>
#include <vector>

#include "server/port_scan.h"

namespace tarvex {

struct DiagListener {
    int port;
    LocalReach reach;  // what it serves of 127.0.0.1:port; no_listener for IPv6 ones
};

enum class DiagReplyStatus { more, done };

// Reads one buffer of a dump reply and appends its listener records. Bytes of any
// length and content are read within their bounds. Returns done at the end of the
// dump. Throws SystemError when the kernel reported an error, ParseError when a
// message does not fit in its buffer.
DiagReplyStatus parse_sock_diag_reply(const unsigned char* data, std::size_t length,
                                      std::vector<DiagListener>& listeners);

}  // namespace tarvex
