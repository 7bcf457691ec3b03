#pragma once

// A second network namespace joined to the test's private one by a veth pair: fd01::1
// on the test's side, fd01::2 on the peer's. Sockets made by code that inside() runs
// belong to the peer's namespace. cut() removes the link, so that the peer's
// connections go silent without an end of stream or a reset: a cable pulled.
//
// Call only after the test has entered its private network (enter_private_network).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarvex::test {

class PeerLink {
   public:
    static constexpr const char* near_address = "fd01::1";
    static constexpr const char* peer_address = "fd01::2";

    // Throws std::runtime_error when the namespace or the link cannot be made.
    PeerLink() {
        // A thread that leaves for a new namespace takes only itself there; the
        // namespace outlives it through the descriptor.
        int failure = 0;
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) == 0)
                peer_namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            failure = errno;
        }).join();
        if (peer_namespace_ < 0) throw std::runtime_error(std::string("peer namespace: ") + std::strerror(failure));
        std::string peer = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(peer_namespace_);
        run("ip link add tvx-near type veth peer name tvx-peer netns " + peer);
        linked_ = true;
        run("ip addr add " + std::string(near_address) + "/64 dev tvx-near nodad && ip link set tvx-near up");
        run("nsenter --net=" + peer + " sh -c 'ip link set lo up && ip addr add " + peer_address +
            "/64 dev tvx-peer nodad && ip link set tvx-peer up'");
    }

    ~PeerLink() {
        if (linked_) {
            [[maybe_unused]] int status = std::system("ip link del tvx-near 2>/dev/null");
        }
        if (peer_namespace_ >= 0) ::close(peer_namespace_);
    }

    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Runs `function` on a thread in the peer's namespace and passes on what it throws.
    template <typename Function>
    void inside(Function function) {
        std::exception_ptr failure;
        std::thread([&] {
            try {
                if (::setns(peer_namespace_, CLONE_NEWNET) != 0) {
                    throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
                }
                function();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    }

    // Removes the link (both ends go); the peer's sockets stay open, unreachable.
    void cut() {
        run("ip link del tvx-near");
        linked_ = false;
    }

   private:
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    int peer_namespace_ = -1;
    bool linked_ = false;
};

}  // namespace tarvex::test
