#include "common/os/net.h"

namespace tarvex::net {

std::string describe_endpoint(const Endpoint& endpoint) {
    std::string text = "('" + endpoint.host + "', " + std::to_string(endpoint.port);
    if (endpoint.family == Family::ipv6) {
        text += ", " + std::to_string(endpoint.flowinfo) + ", " + std::to_string(endpoint.scope_id);
    }
    return text + ")";
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Socket old(release());
        handle_ = other.release();
    }
    return *this;
}

Socket::native_type Socket::release() noexcept {
    native_type handle = handle_;
    handle_ = invalid;
    return handle;
}

}  // namespace tarvex::net
