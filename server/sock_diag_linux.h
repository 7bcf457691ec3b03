#pragma once

// Reading the kernel's socket-diagnostics (NETLINK_SOCK_DIAG) replies, apart from the
// socket that fetches them so that the reader can be tested on any bytes.

#include <cstddef>
#include <vector>

namespace tarvex {

struct DiagListener {
    int port;
    bool loopback;  // an IPv4 listener on 127.0.0.0/8
};

enum class DiagReplyStatus { more, done };

// Reads one buffer of a dump reply and appends its listener records. Bytes of any
// length and content are read within their bounds. Returns done at the end of the
// dump. Throws SystemError when the kernel reported an error, ParseError when a
// message does not fit in its buffer.
DiagReplyStatus parse_sock_diag_reply(const unsigned char* data, std::size_t length,
                                      std::vector<DiagListener>& listeners);

}  // namespace tarvex
