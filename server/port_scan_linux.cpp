// Linux: the listeners come from the kernel's socket-diagnostics interface, asked for
// TCP sockets in the listen state only, so a scan costs in proportion to the host's
// listeners and not to its connections (netstat and /proc/net/tcp walk them all). The
// requests and the reading of their replies: server/sock_diag_linux.h; here the sockets
// they go through and what the scan makes of them.

#include <dirent.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "server/listener_events.h"
#include "server/port_scan.h"
#include "server/sock_diag_linux.h"

namespace tarvex {

namespace {

class NetlinkSocket {
   public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0) throw SystemError("socket NETLINK_SOCK_DIAG", errno);
    }
    ~NetlinkSocket() { ::close(fd_); }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

   private:
    int fd_;
};

// The service sockets of `protocol` (TCP listeners, UDP sockets not connected) of a family.
std::vector<DiagListener> read_services(const NetlinkSocket& netlink, int family, DiagProtocol protocol) {
    std::vector<DiagListener> listeners;
    // Large enough that the kernel never truncates one of its dump messages.
    std::vector<unsigned char> buffer(64 * 1024);
    dump_services(netlink.fd(), family, protocol, buffer, listeners);
    return listeners;
}

std::vector<DiagListener> services(int family, DiagProtocol protocol) {
    NetlinkSocket netlink;
    return read_services(netlink, family, protocol);
}

std::vector<DiagListener> tcp_listeners(int family) {
    return services(family, DiagProtocol::tcp);
}

// The host's ephemeral range, from which the clients' own sockets take their ports;
// empty when it cannot be read.
PortSpan ephemeral_ports() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    PortSpan span;
    if (!(file >> span.first >> span.last)) return {};
    return span;
}

// The socket that the scanner's listings and looks go through, opened with the scanner
// and kept: a server out of descriptors is when its bridges most need to follow their
// services, and a listing then needs none of its own. A request that failed may leave
// part of its reply queued, so the socket goes with it and the next request opens a new
// one (which, while descriptors are short, fails as a request of its own socket would).
class ListingSocket {
   public:
    ListingSocket() {
        try {
            netlink_.emplace();
        } catch (const SystemError&) {
            // Opened again at the first listing, which reports the failure if it lasts.
        }
    }

    template <class Request>
    auto ask(Request request) {
        if (!netlink_) netlink_.emplace();
        try {
            return request(*netlink_);
        } catch (...) {
            netlink_.reset();
            throw;
        }
    }

   private:
    std::optional<NetlinkSocket> netlink_;
};

// Both listings, TCP then UDP, from `services_of` (family, protocol).
ListeningPorts listening_ports(const std::function<std::vector<DiagListener>(int, DiagProtocol)>& services_of) {
    ListeningPorts result;
    // Read the IPv4 table completely before asking for the IPv6 one, as netstat runs do.
    std::set<int> ipv4;
    for (const DiagListener& listener : services_of(AF_INET, DiagProtocol::tcp)) {
        ipv4.insert(listener.port);
        add_reach(result.ipv4_reach, listener.port, listener.reach);
        result.ipv4_cookies[listener.port].push_back(listener.cookie);
    }
    std::set<int> ipv6;
    for (const DiagListener& listener : services_of(AF_INET6, DiagProtocol::tcp)) ipv6.insert(listener.port);
    result.ipv4.assign(ipv4.begin(), ipv4.end());
    result.ipv6.assign(ipv6.begin(), ipv6.end());
    // UDP in the same scan, by the same rules. A socket bound to no port yet is in no
    // table the kernel dumps, so port 0 never shows.
    std::set<int> udp_ipv4;
    for (const DiagListener& socket : services_of(AF_INET, DiagProtocol::udp)) {
        udp_ipv4.insert(socket.port);
        add_reach(result.udp_ipv4_reach, socket.port, socket.reach);
        result.udp_ipv4_cookies[socket.port].push_back(socket.cookie);
    }
    std::set<int> udp_ipv6;
    for (const DiagListener& socket : services_of(AF_INET6, DiagProtocol::udp)) udp_ipv6.insert(socket.port);
    result.udp_ipv4.assign(udp_ipv4.begin(), udp_ipv4.end());
    result.udp_ipv6.assign(udp_ipv6.begin(), udp_ipv6.end());
    result.ephemeral = ephemeral_ports();
    return result;
}

}  // namespace

ListeningPorts get_listening_ports() {
    return listening_ports(services);
}

namespace {

// The socket inodes that the descriptors of process `pid` name ("socket:[12345]"), or
// nullopt when this process may not look at them.
std::optional<std::set<std::uint32_t>> socket_inodes_of(const std::string& pid) {
    std::string folder = "/proc/" + pid + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) return std::nullopt;
    std::set<std::uint32_t> inodes;
    while (const dirent* entry = ::readdir(descriptors)) {
        char target[64];
        std::string link = folder + "/" + entry->d_name;
        ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(static_cast<std::uint32_t>(inode));
    }
    ::closedir(descriptors);
    return inodes;
}

// The first line of a small /proc file, or "" when it cannot be read.
std::string first_line_of(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

RunningBridges running_server_bridges() {
    RunningBridges found;
    std::set<std::uint32_t> bridge_inodes;
    const std::string own = std::to_string(::getpid());
    struct stat own_network {};
    if (::stat("/proc/self/ns/net", &own_network) != 0) return found;
    DIR* processes = ::opendir("/proc");
    if (!processes) return found;
    while (const dirent* entry = ::readdir(processes)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
        // The name the kernel keeps (at most 15 bytes): tarvexserver, or a build of it
        // with a longer name.
        if (!first_line_of("/proc/" + pid + "/comm").starts_with("tarvexserver")) continue;
        // A server of another network namespace bridges another network's services.
        struct stat network {};
        if (::stat(("/proc/" + pid + "/ns/net").c_str(), &network) == 0 && network.st_ino != own_network.st_ino) {
            continue;
        }
        std::optional<std::set<std::uint32_t>> inodes = socket_inodes_of(pid);
        if (!inodes) {
            found.unreadable_processes.push_back(std::stol(pid));
            continue;
        }
        bridge_inodes.insert(inodes->begin(), inodes->end());
    }
    ::closedir(processes);
    if (bridge_inodes.empty()) return found;
    std::map<int, bool> all_bridges;  // by port: every IPv6 listener is a running server's
    for (const DiagListener& listener : tcp_listeners(AF_INET6)) {
        bool bridge = bridge_inodes.count(listener.inode) > 0;
        auto [place, added] = all_bridges.emplace(listener.port, bridge);
        if (!added) place->second = place->second && bridge;
    }
    for (const auto& [port, bridges] : all_bridges) {
        if (bridges) found.ports.insert(port);
    }
    std::map<int, bool> all_udp_bridges;
    for (const DiagListener& socket : services(AF_INET6, DiagProtocol::udp)) {
        bool bridge = bridge_inodes.count(socket.inode) > 0;
        auto [place, added] = all_udp_bridges.emplace(socket.port, bridge);
        if (!added) place->second = place->second && bridge;
    }
    for (const auto& [port, bridges] : all_udp_bridges) {
        if (bridges) found.udp_ports.insert(port);
    }
    return found;
}

// One listen-state dump per family: in proportion to the kernel's listener table, not to
// the host's connections, so the bridges find new services within about a second. The
// kernel's word that a listener ended brings the scan at once, and the port's own
// lookups then watch for its return. The listings and the lookups share one socket,
// which lives as long as the scanner.
PortScanner system_port_scanner() {
    auto listing = std::make_shared<ListingSocket>();
    auto list = [listing] {
        return listening_ports([&](int family, DiagProtocol protocol) {
            return listing->ask(
                [family, protocol](const NetlinkSocket& netlink) { return read_services(netlink, family, protocol); });
        });
    };
    auto reaches = [listing](int port) {
        return listing->ask([port](const NetlinkSocket& netlink) { return reaches_ipv4_listener(netlink.fd(), port); });
    };
    return {list, 1.0, system_listener_events, reaches};
}

}  // namespace tarvex
