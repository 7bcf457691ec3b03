#pragma once

// The host's IPv4 routes and the loopback interface's local routes, as far as the server's
// source pool needs them: reading every route of every table, adding and deleting a
// "local PREFIX dev lo" route, and a bind that tries an address. One implementation file
// per OS (Linux: rtnetlink; Windows has no source pool and no such calls).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::net {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

struct Ipv4Route {
    Ipv4Bytes destination{};
    int length = 0;
    bool local = false;        // a route of type local: addresses of this host
    bool on_loopback = false;  // through the loopback interface
    std::uint32_t table = 0;
    // The source the host gives what it sends through the route without one of its own
    // (`ip route ... src ADDRESS`); none when the route names none.
    std::optional<Ipv4Bytes> preferred_source;
    // As `ip route show table all` writes it, in brief: "local 240.0.0.0/4 dev lo table local".
    std::string text;
};

// Whether this system can give bridged clients a source pool at all (Linux).
bool has_source_pools() noexcept;

// Every IPv4 route of every routing table of this host. Throws SystemError (on
// systems without pools: ENOSYS).
std::vector<Ipv4Route> ipv4_routes();

// Whether this process may add and delete routes (Linux: the effective capability
// CAP_NET_ADMIN). False on systems without pools.
bool may_change_routes() noexcept;

// Adds (or deletes) the route "local destination/length dev lo" of the local table.
// 0 when done, else the system's error number: EPERM without CAP_NET_ADMIN, EEXIST
// when it is there already, ESRCH when there is none to delete.
int add_loopback_local_route(const Ipv4Bytes& destination, int length) noexcept;
int delete_loopback_local_route(const Ipv4Bytes& destination, int length) noexcept;

// Whether a TCP socket can be bound to address (port 0); the socket is closed at once.
// 0 when it can, else the system's error number (EADDRNOTAVAIL: no local route;
// ENOSYS on systems without pools, which need no such probe).
int try_bind_ipv4(const Ipv4Bytes& address) noexcept;

}  // namespace tarvex::net
