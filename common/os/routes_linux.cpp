// Linux: routes through rtnetlink (NETLINK_ROUTE). Reading them needs no privilege;
// adding or deleting one needs CAP_NET_ADMIN.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/error.h"
#include "common/os/interrupt_posix.h"
#include "common/os/routes.h"

namespace tarvex::net {

namespace {

// NLMSG_OK and NLMSG_NEXT mix the kernel's unsigned lengths with an int; these say the same
// in one type.
bool whole_message(const nlmsghdr* message, std::size_t remaining) noexcept {
    // A message counts only when its header fits in what is left and its stated length lies
    // between the header's size and what is left; with 20 bytes left and an nlmsg_len of 52, the
    // loop over the buffer ends.
    return remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= remaining;
}

// Steps by the aligned length, capped at what is left so that `remaining` cannot wrap: an
// nlmsg_len of 50 aligns to 52, but with only 50 left the step is 50, `remaining` becomes 0 and
// whole_message then ends the loop.
const nlmsghdr* next_message(const nlmsghdr* message, std::size_t& remaining) noexcept {
    std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), remaining);
    remaining -= step;
    return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const unsigned char*>(message) + step);
}

// The kernel gives the loopback device this index in every network namespace.
constexpr int loopback_device_index = 1;

// Owns one NETLINK_ROUTE datagram socket for one request. fd_ stays negative, with errno from
// socket(), when none could be opened, so every user checks fd() first; copies are deleted so that
// the descriptor is closed once.
class RouteSocket {
   public:
    RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    int fd() const noexcept { return fd_; }

   private:
    int fd_;
};

// Header, route header and attributes lie back to back, and nlmsg_len counts the bytes in use. The
// three attributes change_loopback_local_route adds take RTA_LENGTH(4) = 8 bytes each, 24 of the
// 64.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    unsigned char attributes[64];
};

// Appends at the aligned end of the message and moves nlmsg_len past it: after
// NLMSG_LENGTH(sizeof(rtmsg)) = 28, a 4-byte RTA_DST goes at offset 28 with rta_len 8, and
// nlmsg_len becomes 36.
void add_attribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// The zeroed sockaddr_nl (nl_pid 0) addresses the kernel. Only a send of every byte counts as
// done.
bool send_request(const RouteSocket& netlink, const void* message, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sys::resume_interrupted([&] {
        return ::sendto(netlink.fd(), message, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    return sent == static_cast<ssize_t>(size);
}

// Names of the reserved tables as ip writes them; null for any other number, which route_text then
// writes as a number ("table 100").
const char* table_name(std::uint32_t table) {
    switch (table) {
        case RT_TABLE_LOCAL: return "local";
        case RT_TABLE_MAIN: return "main";
        case RT_TABLE_DEFAULT: return "default";
    }
    return nullptr;
}

// A prefix with its trailing space; unicast and any other type give "", so a plain route starts
// with its destination.
const char* type_name(unsigned type) {
    switch (type) {
        case RTN_LOCAL: return "local ";
        case RTN_BROADCAST: return "broadcast ";
        case RTN_BLACKHOLE: return "blackhole ";
        case RTN_UNREACHABLE: return "unreachable ";
        case RTN_PROHIBIT: return "prohibit ";
        case RTN_MULTICAST: return "multicast ";
        case RTN_NAT: return "nat ";
    }
    return "";
}

std::string route_text(const Ipv4Route& route, unsigned type, int device) {
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, route.destination.data(), address, sizeof address);
    std::string text = type_name(type) + std::string(address) + "/" + std::to_string(route.length);
    char name[IF_NAMESIZE] = {};
    if (device != 0 && ::if_indextoname(static_cast<unsigned>(device), name)) text += std::string(" dev ") + name;
    const char* table = table_name(route.table);
    text += " table " + (table ? std::string(table) : std::to_string(route.table));
    return text;
}

// One route message of a dump; false for one that is not an IPv4 route.
bool read_route(const nlmsghdr* message, Ipv4Route& route) {
    // The length check comes before the rtmsg is read, so a short message is skipped instead of
    // read past its end.
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    // The destination holds 4 bytes, so other families and lengths above 32 are skipped.
    if (header->rtm_family != AF_INET || header->rtm_dst_len > 32) return false;
    route = Ipv4Route{};
    route.length = header->rtm_dst_len;
    // rtm_table has 8 bits; an RTA_TABLE attribute below replaces it with the full 32-bit table
    // number.
    route.table = header->rtm_table;
    route.local = header->rtm_type == RTN_LOCAL;
    int device = 0;
    int remaining = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_DST && size == 4) std::memcpy(route.destination.data(), RTA_DATA(attribute), 4);
        if (attribute->rta_type == RTA_TABLE && size == 4) std::memcpy(&route.table, RTA_DATA(attribute), 4);
        if (attribute->rta_type == RTA_OIF && size == 4) std::memcpy(&device, RTA_DATA(attribute), 4);
        if (attribute->rta_type == RTA_PREFSRC && size == 4) {
            route.preferred_source.emplace();
            std::memcpy(route.preferred_source->data(), RTA_DATA(attribute), 4);
        }
    }
    route.on_loopback = device == loopback_device_index;
    route.text = route_text(route, header->rtm_type, device);
    return true;
}

// Sends one change of the local table and reads the kernel's acknowledgement.
int change_loopback_local_route(unsigned short type, unsigned short flags, const Ipv4Bytes& destination,
                                int length) noexcept {
    // errno is still that of the failed socket().
    RouteSocket netlink;
    if (netlink.fd() < 0) return errno;
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    // One request per socket, so the first reply read is its answer.
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = static_cast<unsigned char>(length);
    request.route.rtm_table = RT_TABLE_LOCAL;
    // The values `ip route add local` gives such a route: protocol boot, scope host, type local.
    request.route.rtm_protocol = RTPROT_BOOT;
    request.route.rtm_scope = RT_SCOPE_HOST;
    request.route.rtm_type = RTN_LOCAL;
    add_attribute(request, RTA_DST, destination.data(), destination.size());
    int device = loopback_device_index;
    add_attribute(request, RTA_OIF, &device, sizeof device);
    // What this host sends to an address of the route without a source of its own (a
    // UDP service on 0.0.0.0 answering a bridged client) comes from 127.0.0.1, as a reply
    // to any local client does, and so reaches the flow socket connected to 127.0.0.1.
    if (type == RTM_NEWROUTE) {
        Ipv4Bytes loopback{127, 0, 0, 1};
        add_attribute(request, RTA_PREFSRC, loopback.data(), loopback.size());
    }
    // A short send leaves errno possibly 0; EIO then stands for it.
    if (!send_request(netlink, &request, request.header.nlmsg_len)) return errno ? errno : EIO;
    // The acknowledgement is a header and an nlmsgerr that, on an error, carries back the request,
    // at most 100 bytes of it.
    alignas(nlmsghdr) unsigned char reply[1024];
    ssize_t got = sys::resume_interrupted([&] { return ::recv(netlink.fd(), reply, sizeof reply, 0); });
    if (got < 0) return errno;
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    // Anything but a whole NLMSG_ERROR with room for its nlmsgerr gives EPROTO.
    if (!whole_message(message, static_cast<std::size_t>(got)) || message->nlmsg_type != NLMSG_ERROR ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        return EPROTO;
    }
    // The kernel writes 0 for success or a negated errno: -EEXIST becomes EEXIST.
    return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
}

}  // namespace

bool has_source_pools() noexcept {
    return true;
}

std::vector<Ipv4Route> ipv4_routes() {
    RouteSocket netlink;
    if (netlink.fd() < 0) throw SystemError("socket NETLINK_ROUTE", errno);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    // Only the family is set, so the dump holds the IPv4 routes, with no table singled out.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    if (!send_request(netlink, &request, sizeof request)) throw SystemError("send RTM_GETROUTE", errno);
    std::vector<Ipv4Route> routes;
    // The dump comes as a series of datagrams, each read into this buffer and walked message by
    // message until NLMSG_DONE.
    std::vector<unsigned char> buffer(32768);  // new's alignment suits nlmsghdr
    for (;;) {
        ssize_t got = sys::resume_interrupted([&] { return ::recv(netlink.fd(), buffer.data(), buffer.size(), 0); });
        if (got < 0) throw SystemError("receive RTM_GETROUTE", errno);
        auto remaining = static_cast<std::size_t>(got);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); whole_message(message, remaining);
             message = next_message(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                // A dump the kernel ended in error carries the error here.
                int status = 0;
                // The status, when present, is the int right after the header.
                if (message->nlmsg_len >= NLMSG_LENGTH(sizeof status))
                    std::memcpy(&status, NLMSG_DATA(message), sizeof status);
                if (status < 0) throw SystemError("RTM_GETROUTE", -status);
                return routes;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                int error = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                                ? -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error
                                : EPROTO;
                throw SystemError("RTM_GETROUTE", error);
            }
            Ipv4Route route;
            // Messages read_route refuses, such as routes of other families, are dropped.
            if (read_route(message, route)) routes.push_back(std::move(route));
        }
        // A read of nothing without NLMSG_DONE means no more will come.
        if (got == 0) throw SystemError("RTM_GETROUTE: the dump ended early", EPROTO);
    }
}

bool may_change_routes() noexcept {
    // The CapEff line is the effective set as hex: "CapEff:\t0000003fffffffff" has bit 12 set and
    // gives true, all zeros gives false; stoull skips the tab after the 7-character key.
    constexpr int net_admin_bit = 12;  // CAP_NET_ADMIN
    try {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("CapEff:", 0) != 0) continue;
            return (std::stoull(line.substr(7), nullptr, 16) >> net_admin_bit) & 1U;
        }
    } catch (...) {
    }
    // Reached when the file cannot be read, has no CapEff line, or stoull throws on a bad or
    // overlong value; then only root counts.
    return ::geteuid() == 0;
}

int add_loopback_local_route(const Ipv4Bytes& destination, int length) noexcept {
    // NLM_F_EXCL makes an existing route an EEXIST rather than a replacement.
    return change_loopback_local_route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, destination, length);
}

int delete_loopback_local_route(const Ipv4Bytes& destination, int length) noexcept {
    // With no flags the kernel deletes the matching route, or answers ESRCH.
    return change_loopback_local_route(RTM_DELROUTE, 0, destination, length);
}

// A zero sin_port asks for no particular port.
int try_bind_ipv4(const Ipv4Bytes& address) noexcept {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0) return errno;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    std::memcpy(&source.sin_addr, address.data(), 4);
    // No port is taken from the ephemeral range for a probe.
    int one = 1;
    ::setsockopt(probe, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // errno is taken before close(), which could change it.
    int result = ::bind(probe, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 ? 0 : errno;
    ::close(probe);
    return result;
}

}  // namespace tarvex::net
