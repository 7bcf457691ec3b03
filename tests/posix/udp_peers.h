#pragma once

// The UDP peers of the black-box tests: a service that echoes (or only listens) on a
// thread of its own, and a client socket that asks and waits for the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

using namespace std::chrono_literals;

inline sockaddr_storage socket_address(const std::string& host, int port, socklen_t& length) {
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
        length = sizeof v4;
    }
    return storage;
}

inline std::string host_of(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    }
    return text;
}

inline int port_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

// A UDP socket of the test's own bound to host:port (0: the kernel chooses); IPv6 ones
// IPv6-only. -1 when the bind fails.
inline int udp_socket(const std::string& host, int port, bool reuse_port = false) {
    bool ipv6 = host.find(':') != std::string::npos;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socklen_t length;
    sockaddr_storage local = socket_address(host, port, length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A UDP service: answers each datagram with the same bytes (or, `silent`, with none), on
// a thread of its own, until closed.
class UdpService {
   public:
    explicit UdpService(const std::string& host, int port = 0, bool silent = false, bool reuse_port = false)
        : fd_(udp_socket(host, port, reuse_port)), silent_(silent) {
        if (fd_ < 0)
            throw std::runtime_error("bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
        port_ = port_of(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpService() { close(); }
    int port() const { return port_; }
    int heard() const { return heard_; }
    // The service goes away: its socket ends.
    void close() {
        if (fd_ < 0) return;
        stop_ = true;
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

   private:
    void serve() {
        std::vector<char> buffer(70000);
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
            if (got < 0) continue;
            ++heard_;
            if (!silent_)
                ::sendto(fd_, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer),
                         length);
        }
    }

    int fd_;
    int port_ = 0;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

struct Reply {
    std::string bytes;
    std::string from;  // the host it came from
};

// A client's UDP socket, unconnected, bound to `host` (port chosen by the kernel).
class UdpClient {
   public:
    explicit UdpClient(const std::string& host = "::") : fd_(udp_socket(host, 0)) {}
    ~UdpClient() { ::close(fd_); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;
    int port() const { return port_of(fd_); }

    bool send_to(const std::string& host, int port, const std::string& bytes) const {
        socklen_t length;
        sockaddr_storage target = socket_address(host, port, length);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), length) ==
               static_cast<ssize_t>(bytes.size());
    }
    std::optional<Reply> receive(std::chrono::milliseconds timeout) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        std::vector<char> buffer(70000);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ssize_t got =
            ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
        if (got < 0) return std::nullopt;
        return Reply{std::string(buffer.data(), static_cast<std::size_t>(got)), host_of(peer)};
    }
    // Sends `bytes` and waits for the answer.
    std::optional<Reply> ask(const std::string& host, int port, const std::string& bytes,
                             std::chrono::milliseconds timeout = 2000ms) const {
        if (!send_to(host, port, bytes)) return std::nullopt;
        return receive(timeout);
    }

   private:
    int fd_;
};

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The descriptors process `pid` holds open.
inline std::size_t open_descriptors(long long pid) {
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++open;
    }
    return open;
}

// The UDP sockets of this network connected to 127.0.0.1 on `port`: a bridge's flows to
// that service, counted apart from the server's other descriptors, which come and go
// with its scans.
inline std::size_t flows_to_service(int port) {
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    std::size_t flows = 0;
    while (std::getline(table, line)) {
        std::string slot, local, peer;
        std::istringstream fields(line);
        if (fields >> slot >> local >> peer && peer == remote) ++flows;
    }
    return flows;
}

}  // namespace tarvex::test
