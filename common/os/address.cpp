// Address values, written once for both OSes: the socket address structures and the
// text conversions are the same in the BSD sockets of POSIX and in Winsock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/os/sockets.h"

namespace tarvex::net {

namespace {

// An IPv6 literal with a zone ("fe80::1%eth0"; Windows takes the interface's number,
// "fe80::1%12"): the system's own numeric parsing gives the address and its scope id.
// AI_NUMERICHOST asks no name service, so this never waits. False for anything else.
bool parse_zoned_ipv6(const std::string& text, sockaddr_in6& into) {
    ensure_initialized();
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // A nonzero result or an empty list means the text is no numeric IPv6 address; from here on,
    // owned frees the lookup list on every return.
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    // The length check keeps the cast below from reading past what the lookup returned.
    if (found->ai_family != AF_INET6 || found->ai_addrlen < sizeof(sockaddr_in6)) return false;
    const auto* parsed = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    // Only the address and scope id are taken, because address_in_context has already written the
    // family and port into `into` and they must stay.
    into.sin6_addr = parsed->sin6_addr;
    into.sin6_scope_id = parsed->sin6_scope_id;
    return true;
}

// Matches ::ffff:a.b.c.d, which is ten zero bytes and then 0xff at bytes 10 and 11, as in
// ::ffff:127.0.0.1.
bool is_ipv4_mapped(const std::array<std::uint8_t, 16>& octets) {
    return std::all_of(octets.begin(), octets.begin() + 10, [](std::uint8_t octet) { return octet == 0; }) &&
           octets[10] == 0xff && octets[11] == 0xff;
}

}  // namespace

std::string describe_endpoint(const Endpoint& endpoint) {
    std::string text = "('" + endpoint.host + "', " + std::to_string(endpoint.port);
    if (endpoint.family == Family::ipv6) {
        text += ", " + std::to_string(endpoint.flowinfo) + ", " + std::to_string(endpoint.scope_id);
    }
    return text + ")";
}

std::string address_text(Family family, const std::string& address, int port) {
    return family == Family::ipv6 ? "[" + address + "]:" + std::to_string(port) : address + ":" + std::to_string(port);
}

SystemError port_out_of_range(const std::string& context, std::source_location where) {
    return SystemError(context + ": port must be 0-65535", invalid_argument_error, where);
}

// Port 0 passes and leaves the choice to the system; -1 or 65536 throws before any address is
// built.
void check_port_range(int port, const std::string& context) {
    if (port < 0 || port > 65535) throw port_out_of_range(context);
}

Endpoint endpoint_of(const sockaddr_storage& address) {
    Endpoint endpoint;
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        endpoint.family = Family::ipv6;
        endpoint.port = ntohs(v6.sin6_port);
        // The flow info is converted from network order, but the scope id is kept as stored, as
        // Address::scope_id does.
        endpoint.flowinfo = ntohl(v6.sin6_flowinfo);
        endpoint.scope_id = v6.sin6_scope_id;
        std::memcpy(endpoint.octets.data(), &v6.sin6_addr, endpoint.octets.size());
    } else {
        // Any family other than AF_INET6 is read as IPv4.
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        endpoint.family = Family::ipv4;
        endpoint.port = ntohs(v4.sin_port);
    }
    endpoint.host = host;
    return endpoint;
}

Address AddressAccess::from_storage(const sockaddr_storage& storage, std::size_t size) {
    Address result;
    result.family_ = storage.ss_family == AF_INET6 ? Family::ipv6 : Family::ipv4;
    // The length is clamped to storage_ so an oversized length never overruns it; a family other
    // than AF_INET6 counts as IPv4.
    result.size_ = std::min(size, sizeof result.storage_);
    std::memcpy(result.storage_, &storage, result.size_);
    return result;
}

int Address::port() const noexcept {
    // The port field is converted to host order, so network bytes 0x03 0xE7 give 999.
    if (family_ == Family::ipv6) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(storage_)->sin_port);
}

Endpoint Address::endpoint() const {
    sockaddr_storage storage{};
    // endpoint_of reads a whole sockaddr_storage, so the stored bytes go into a zeroed one, and
    // anything past size_ reads as zero.
    std::memcpy(&storage, storage_, std::min(size_, sizeof storage));
    return endpoint_of(storage);
}

std::string Address::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family_ == Family::ipv6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage_);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::string shown = host;
        // A nonzero scope id is shown as a number after '%': fe80::1 with scope 3 on port 80 gives
        // "[fe80::1%3]:80".
        if (v6->sin6_scope_id != 0) shown.append(1, '%').append(std::to_string(v6->sin6_scope_id));
        return address_text(family_, shown, ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage_);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return address_text(family_, host, ntohs(v4->sin_port));
}

bool Address::is_loopback() const noexcept {
    if (family_ == Family::ipv6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(storage_);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage_);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

std::array<std::uint8_t, 16> Address::ipv6_octets() const noexcept {
    std::array<std::uint8_t, 16> octets{};
    // The result stays all zero for an IPv4 address.
    if (family_ == Family::ipv6) {
        std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_addr, octets.size());
    }
    return octets;
}

std::array<std::uint8_t, 16> Address::octets_as_ipv6() const noexcept {
    if (family_ == Family::ipv6) return ipv6_octets();
    std::array<std::uint8_t, 16> octets{};
    octets[10] = 0xff;
    octets[11] = 0xff;
    std::memcpy(octets.data() + 12, &reinterpret_cast<const sockaddr_in*>(storage_)->sin_addr, 4);
    return octets;
}

std::uint32_t Address::scope_id() const noexcept {
    // An IPv4 address has no zone, so it has no scope id.
    if (family_ != Family::ipv6) return 0;
    return reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_scope_id;
}

Address ipv4_address(const std::array<std::uint8_t, 4>& octets, int port) {
    check_port_range(port, "ipv4 address");
    Address result;
    result.family_ = Family::ipv4;
    auto* v4 = reinterpret_cast<sockaddr_in*>(result.storage_);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    // The four octets are copied in the order given, which is network order, so {127, 0, 0, 1} is
    // 127.0.0.1.
    std::memcpy(&v4->sin_addr, octets.data(), octets.size());
    result.size_ = sizeof *v4;
    return result;
}

Address address_in_context(const std::string& context, Family family, const std::string& address, int port) {
    check_port_range(port, context);
    Address result;
    result.family_ = family;
    // The family and port are written before parsing, because the zoned parse fills in only the
    // address and scope id, and inet_pton only the address bytes.
    const auto port_bytes = htons(static_cast<std::uint16_t>(port));
    void* host_bytes = nullptr;
    if (family == Family::ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(result.storage_);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_bytes;
        host_bytes = &v6->sin6_addr;
        result.size_ = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(result.storage_);
        v4->sin_family = AF_INET;
        v4->sin_port = port_bytes;
        host_bytes = &v4->sin_addr;
        result.size_ = sizeof *v4;
    }
    bool ipv6 = family == Family::ipv6;
    // Only IPv6 text with a '%' takes the getaddrinfo path; IPv4 text with a '%' goes to inet_pton
    // and is rejected.
    bool zoned = ipv6 && address.find('%') != std::string::npos;
    bool parsed = zoned ? parse_zoned_ipv6(address, *reinterpret_cast<sockaddr_in6*>(result.storage_))
                        : ::inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), host_bytes) == 1;
    if (!parsed) {
        // The context heads the message, as in "connect 1.2.3:80: not an IPv4 address".
        throw SystemError(context + (ipv6 ? ": not an IPv6 address" : ": not an IPv4 address"), invalid_argument_error);
    }
    return result;
}

Address numeric_address(Family family, const std::string& address, int port) {
    // The context is the address as given, such as "[::1]:999", so that errors name it.
    return address_in_context(address_text(family, address, port), family, address, port);
}

Address numeric_ipv6_peer(const std::string& address, int port) {
    Address result = numeric_address(Family::ipv6, address, port);
    // ::ffff:a.b.c.d names an IPv4 host, which an IPv6-only socket cannot reach.
    if (is_ipv4_mapped(result.ipv6_octets())) {
        throw SystemError(address_text(Family::ipv6, address, port) + ": not an IPv6 address", invalid_argument_error);
    }
    return result;
}

Address resolve_ipv6(const std::string& host, int port) {
    // An empty host is refused before the port check and before any lookup.
    if (host.empty()) throw SystemError("resolve \"\": empty host name", invalid_argument_error);
    check_port_range(port, "connect " + address_text(Family::ipv6, host, port));
    ensure_initialized();
    addrinfo hints{};
    hints.ai_family = AF_INET6;  // without AI_V4MAPPED: IPv6 addresses only
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Only the first address of the list is used; the list is freed when found goes out of scope.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found(find_addresses(host, port, hints), &::freeaddrinfo);
    Address result;
    result.family_ = Family::ipv6;
    // The copied length is clamped to storage_.
    result.size_ = std::min<std::size_t>(found->ai_addrlen, sizeof result.storage_);
    std::memcpy(result.storage_, found->ai_addr, result.size_);
    return result;
}

}  // namespace tarvex::net
