// Linux: unshare(2) into new network (and mount) namespaces; rtnetlink for addresses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/isolation.h"

namespace tarvex::test {

namespace {

bool network_entered = false;
bool mounts_entered = false;
// Owning the namespaces through a user namespace (no privilege of our own).
bool through_user_namespace = false;

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// unshare(flags); without the privilege for it, the same inside a new user namespace in
// which this process is root.
std::string unshare_namespaces(int flags) {
    if (::unshare(flags) == 0) return {};
    int first_error = errno;
    if (through_user_namespace || (first_error != EPERM && first_error != EACCES)) {
        errno = first_error;
        return errno_text("unshare");
    }
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | flags) != 0) {
        return "unshare without privilege (" + std::string(std::strerror(first_error)) + ") and in a user namespace (" +
               std::strerror(errno) + ")";
    }
    through_user_namespace = true;
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        return errno_text("user namespace id maps");
    }
    return {};
}

std::string bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket for SIOCSIFFLAGS");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = errno_text("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = errno_text("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return failure;
}

// Puts `content` over `target` with a bind mount; the mount keeps the file alive.
std::string mount_file_over(const std::string& target, const std::string& content) {
    char path[] = "/tmp/tarvex-test-etc-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return errno_text("mkstemp");
    bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    std::string failure;
    if (!written) {
        failure = errno_text("write " + std::string(path));
    } else if (::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failure = errno_text("bind mount over " + target);
    }
    ::unlink(path);
    return failure;
}

// The name service files that one set of options puts in place.
struct NameFiles {
    std::optional<std::string> hosts;
    std::optional<std::string> resolv_conf;
    bool operator==(const NameFiles&) const = default;
};
std::optional<NameFiles> names_mounted;

std::string nsswitch_hosts_line(const NameFiles& files) {
    if (files.hosts && files.resolv_conf) return "hosts: files dns\n";
    return files.resolv_conf ? "hosts: dns\n" : "hosts: files\n";
}

std::string enter_private_mounts(const NameFiles& files) {
    if (!mounts_entered) {
        if (std::string failure = unshare_namespaces(CLONE_NEWNS); !failure.empty()) return failure;
        // Nothing mounted here may reach the host's mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return errno_text("make / private");
        }
        mounts_entered = true;
    }
    if (names_mounted == files) return {};
    if (names_mounted) {
        // The files under the earlier mounts are gone; take the mounts away first.
        if (names_mounted->hosts) ::umount2("/etc/hosts", MNT_DETACH);
        if (names_mounted->resolv_conf) ::umount2("/etc/resolv.conf", MNT_DETACH);
        ::umount2("/etc/nsswitch.conf", MNT_DETACH);
        names_mounted.reset();
    }
    if (files.hosts) {
        if (std::string failure = mount_file_over("/etc/hosts", *files.hosts); !failure.empty()) return failure;
    }
    if (files.resolv_conf) {
        if (std::string failure = mount_file_over("/etc/resolv.conf", *files.resolv_conf); !failure.empty()) {
            return failure;
        }
    }
    if (std::string failure = mount_file_over("/etc/nsswitch.conf", nsswitch_hosts_line(files)); !failure.empty()) {
        return failure;
    }
    names_mounted = files;
    return {};
}

// Connects to `target` (a listener of our own) without blocking: 0 once the handshake
// completes within `wait_ms`, -1 when it has not by then, else the errno.
int handshake_error(const sockaddr_in6& target, int wait_ms) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) error = errno;
    if (error == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, wait_ms) == 1) {
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        } else {
            error = -1;
        }
    }
    ::close(fd);
    return error;
}

// The kernel acknowledges RTM_NEWADDR before the address fully works: for a moment a
// connect to it fails with ENETUNREACH, or its first SYN is lost and a blocking connect
// waits a whole retransmission time and then fails. So the address counts as usable
// once a TCP handshake with a listener bound to it completes; each try is short, and
// a lost SYN only means another try. Empty once it works; else why not.
std::string wait_until_address_works(const in6_addr& address, const std::string& text) {
    constexpr auto patience = std::chrono::seconds(5);
    auto deadline = std::chrono::steady_clock::now() + patience;
    auto not_yet = [](int error) {
        return error == -1 || error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL;
    };
    std::string last_failure;
    for (;;) {
        int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return errno_text("socket for the address probe");
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_addr = address;
        // A link-local address is bound and reached on its interface only.
        if (IN6_IS_ADDR_LINKLOCAL(&address)) target.sin6_scope_id = ::if_nametoindex("lo");
        socklen_t length = sizeof target;
        int error = 0;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&target), &length) != 0) {
            error = errno;
            last_failure = "bind/listen [" + text + "]:0: " + std::strerror(error);
        } else {
            error = handshake_error(target, 50);
            last_failure = "connect [" + text + "]:" + std::to_string(ntohs(target.sin6_port)) + ": " +
                           (error == -1 ? "no answer to the SYN" : std::strerror(error));
        }
        ::close(listener);
        if (error == 0) return {};
        if (!not_yet(error)) return last_failure;
        if (std::chrono::steady_clock::now() >= deadline) return last_failure + " (still after 5 s)";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

std::string enter_private_network(const IsolationOptions& options) {
    if (!network_entered) {
        if (std::string failure = unshare_namespaces(CLONE_NEWNET); !failure.empty()) return failure;
        network_entered = true;
        if (std::string failure = bring_loopback_up(); !failure.empty()) return failure;
    }
    if (options.hosts || options.resolv_conf) return enter_private_mounts({options.hosts, options.resolv_conf});
    return {};
}

std::string add_loopback_address(const std::string& ipv6_address) {
    if (!network_entered) return "not in a private network";
    in6_addr address{};
    if (::inet_pton(AF_INET6, ipv6_address.c_str(), &address) != 1) return "not an IPv6 address: " + ipv6_address;

    struct {
        nlmsghdr header;
        ifaddrmsg message;
        char attributes[64];
    } request{};
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    request.message.ifa_prefixlen = 128;
    request.message.ifa_flags = IFA_F_NODAD;
    request.message.ifa_scope = RT_SCOPE_UNIVERSE;
    request.message.ifa_index = ::if_nametoindex("lo");
    std::size_t length = NLMSG_LENGTH(sizeof(ifaddrmsg));
    for (unsigned short type : {static_cast<unsigned short>(IFA_LOCAL), static_cast<unsigned short>(IFA_ADDRESS)}) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof address));
        std::memcpy(RTA_DATA(attribute), &address, sizeof address);
        length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
    }
    request.header.nlmsg_len = static_cast<__u32>(length);

    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno_text("socket NETLINK_ROUTE");
    std::string failure;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        failure = errno_text("send RTM_NEWADDR");
    } else {
        char reply[4096];
        ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            failure = errno_text("recv RTM_NEWADDR ack");
        } else {
            const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
            const auto* ack = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // An address that an earlier test of this process added is there already.
            if (header->nlmsg_type == NLMSG_ERROR && ack->error != 0 && ack->error != -EEXIST) {
                failure = "RTM_NEWADDR " + ipv6_address + ": " + std::strerror(-ack->error);
            }
        }
    }
    ::close(fd);
    if (!failure.empty()) return failure;
    return wait_until_address_works(address, ipv6_address);
}

std::string private_network_with_addresses(const std::vector<std::string>& ipv6_addresses) {
    if (std::string isolation = enter_private_network(); !isolation.empty()) return isolation;
    for (const std::string& address : ipv6_addresses) {
        if (std::string added = add_loopback_address(address); !added.empty()) return added;
    }
    return {};
}

}  // namespace tarvex::test
