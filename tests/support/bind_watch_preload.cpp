// Preloaded into a program under test (LD_PRELOAD): every bind and listen it calls is
// written as one line to the file that $TARVEX_BIND_WATCH_LOG names, then done as usual.
// Lets a black-box test see that a program bound nothing, however briefly it ran.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* call, int fd) {
    const char* path = std::getenv("TARVEX_BIND_WATCH_LOG");
    if (!path) return;
    int log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %d\n", call, fd);
    if (length > 0) ::write(log, line, static_cast<std::size_t>(length));
    ::close(log);
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
    static auto real_bind = next_definition<int (*)(int, const sockaddr*, socklen_t)>("bind");
    note("bind", fd);
    return real_bind(fd, address, length);
}

extern "C" int listen(int fd, int backlog) {
    static auto real_listen = next_definition<int (*)(int, int)>("listen");
    note("listen", fd);
    return real_listen(fd, backlog);
}
