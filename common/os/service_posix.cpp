// POSIX: systemd runs the program as it is, in the working directory of its unit, and
// stops it with SIGTERM, the console interrupt. A unit of Type=notify learns the
// program's state from datagrams to $NOTIFY_SOCKET: the protocol is one sendto of
// "KEY=value" lines, written here rather than taken from libsystemd, so that the program
// needs nothing beyond the C library at run time and runs the same without systemd.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/os/service.h"

namespace tarvex::service {

namespace {

// The socket and address of $NOTIFY_SOCKET, looked up at the first message. Only the
// loop's thread sends.
class NotifySocket {
   public:
    NotifySocket() {
        const char* name = std::getenv("NOTIFY_SOCKET");
        if (!name || !set_address(name)) return;
        named_ = true;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // False when the message could not go out now: the manager's queue is full (EAGAIN),
    // the manager has gone, or no descriptor was free for the socket (it is opened at the
    // first message that finds one). Without a manager there is nothing to send.
    bool send(const std::string& message) noexcept {
        if (!named_) return true;
        if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return false;
        return ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address_), length_) >= 0;
    }

   private:
    // A path ("/run/systemd/notify") or an abstract name ("@/org/..."), whose first
    // byte is NUL in the address and whose length counts no terminating NUL: an abstract
    // name may fill the whole of sun_path, a path leaves room for its NUL.
    bool set_address(const char* name) {
        std::size_t size = std::strlen(name);
        if (size < 2 || (name[0] != '/' && name[0] != '@')) return false;
        bool abstract = name[0] == '@';
        if (size > sizeof address_.sun_path || (!abstract && size == sizeof address_.sun_path)) return false;
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, name, size);
        if (abstract) address_.sun_path[0] = '\0';
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
        return true;
    }

    bool named_ = false;  // $NOTIFY_SOCKET names a manager
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

}  // namespace

int run(const Program& program) {
    program.start();
    program.run();
    return 0;
}

int refuse_command_line(const Program&, const std::string& refusal, const std::string& usage) {
    std::fprintf(stderr, "%s\n%s", refusal.c_str(), usage.c_str());
    return refused_command_line_status;
}

bool notify_supervisor(const std::string& message) noexcept {
    static NotifySocket manager;
    return manager.send(message);
}

}  // namespace tarvex::service
