#pragma once

// Blocking calls, for tests and tools: each waits for its peer (or the name service) as
// long as it takes. The loops never use them; their connection path is in net.h.

#include <cstddef>
#include <string>

#include "common/os/net.h"

namespace tarvex::net {

// A TCP listener: SO_REUSEADDR set, IPv6 listeners made IPv6-only, bound to
// address:port, listening with `backlog`. Throws SystemError naming the step.
Socket open_listener(Family family, const std::string& address, int port, int backlog);

// Accepts one connection, waiting for it. Throws SystemError on failure; see
// is_transient_accept_failure and is_descriptor_exhaustion for what a loop survives.
Accepted accept_connection(const Socket& listener);

// Connects a new IPv4 stream socket to a numeric address, waiting for completion.
Socket connect_ipv4(const std::string& address, int port);
// Resolves host for IPv6 addresses only (no IPv4-mapped results), and connects a new
// IPv6 stream socket to the first address found. An empty host is a failure.
Socket connect_ipv6_host(const std::string& host, int port);

// Sends every byte, waiting as long as it takes.
void send_all(const Socket& socket, const void* data, std::size_t size);
// Receives up to size bytes, waiting for at least one; 0 means end of stream.
std::size_t receive_some(const Socket& socket, void* data, std::size_t size);

// A UDP socket bound to address:port (0: the system chooses), IPv6 ones IPv6-only: a
// test's service. Throws SystemError naming the address.
Socket bind_datagram(Family family, const std::string& address, int port);
// Waits for one datagram and receives at most `size` of its bytes; returns how many,
// and who sent it into `sender`.
std::size_t receive_datagram(const Socket& socket, void* data, std::size_t size, Address& sender);
// Sends one datagram to `target`, waiting for room.
void send_datagram(const Socket& socket, const void* data, std::size_t size, const Address& target);

}  // namespace tarvex::net
