#pragma once

// The kernel's socket-diagnostics (NETLINK_SOCK_DIAG) messages: the readers of its
// replies and reports, apart from the socket that fetches them so that they can be
// tested on any bytes, and the requests of the scanner and the listener looks, sent
// over a socket that the caller owns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "server/port_scan.h"

namespace tarvex {

struct DiagListener {
    int port;
    LocalReach reach;         // what it serves of 127.0.0.1:port; no_listener for IPv6 ones
    std::uint64_t cookie;     // the kernel's name for the socket, as long as it lives
    std::uint32_t inode = 0;  // the socket's inode: what a process's descriptor links name
};

enum class DiagReplyStatus { more, done };

// Which sockets of a dump are services: TCP ones in the listen state; UDP ones that are
// not connected (the close state, no destination port), as a connected one is a client.
enum class DiagProtocol { tcp, udp };

// Reads one buffer of a dump reply and appends its service records (`protocol`'s). Bytes of any
// length and content are read within their bounds. Returns done at the end of the
// dump. Throws SystemError when the kernel reported an error (an NLMSG_ERROR, or an
// NLMSG_DONE whose result is a negative errno: a dump ended early), ParseError when a
// message does not fit in its buffer.
DiagReplyStatus parse_sock_diag_reply(const unsigned char* data, std::size_t length,
                                      std::vector<DiagListener>& listeners, DiagProtocol protocol = DiagProtocol::tcp);

// A socket that the kernel destroyed, as its destroy groups report it.
struct DestroyedSocket {
    int family;  // AF_INET or AF_INET6
    int source_port;
    int destination_port;  // 0 for a listener (and for a connection ended by an abort)
    std::uint64_t cookie;
};

// Reads one datagram of a destroy group: one SOCK_DIAG_BY_FAMILY message, of which the
// fixed part (header and inet_diag_msg) is read, so a datagram cut short after it still
// counts. nullopt for bytes of any other kind (shorter than the fixed part, another
// message type, a length field below it); bytes of any length and content are read
// within their bounds.
std::optional<DestroyedSocket> parse_destroy_notification(const unsigned char* data, std::size_t length);

// Dumps the IPv4 or IPv6 (`family`) service sockets of `protocol` over a NETLINK_SOCK_DIAG
// socket and appends them to `into`, reading each reply into `buffer` (64 KiB, so that the
// kernel never truncates one of its messages). Throws as parse_sock_diag_reply, and
// SystemError when the socket fails.
void dump_services(int netlink_fd, int family, DiagProtocol protocol, std::vector<unsigned char>& buffer,
                   std::vector<DiagListener>& into);

// Whether a connection to 127.0.0.1:port arriving on loopback reaches an IPv4 TCP
// listener now (a dual-stack IPv6 listener that would take it does not count: its port
// needs no bridge), asked over a NETLINK_SOCK_DIAG socket in one exact request. Throws
// as dump_services.
bool reaches_ipv4_listener(int netlink_fd, int port);

}  // namespace tarvex
