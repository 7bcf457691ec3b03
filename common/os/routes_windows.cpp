// Windows: no source pool. An unprivileged process cannot bind an address that no
// interface has, so bridged clients keep their loopback source addresses there.

#include <cerrno>

#include "common/error.h"
#include "common/os/routes.h"

namespace tarvex::net {

bool has_source_pools() noexcept {
    return false;
}

std::vector<Ipv4Route> ipv4_routes() {
    throw SystemError("read the IPv4 routes: no source pools here", ENOSYS);
}

bool may_change_routes() noexcept {
    return false;
}
int add_loopback_local_route(const Ipv4Bytes&, int) noexcept {
    return ENOSYS;
}
int delete_loopback_local_route(const Ipv4Bytes&, int) noexcept {
    return ENOSYS;
}
int try_bind_ipv4(const Ipv4Bytes&) noexcept {
    return ENOSYS;
}

}  // namespace tarvex::net
