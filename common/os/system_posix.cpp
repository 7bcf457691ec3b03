#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/os/interrupt_posix.h"
#include "common/os/system.h"

namespace tarvex::sys {

namespace {

// Atomic, not volatile sig_atomic_t: every loop's thread reads them. Lock-free, so the
// handlers may set them.
std::atomic<int> interrupt_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> log_reopen_flag{0};

// The console interrupt's self-pipe, once made: the handler writes a byte to its write
// end, and its read end stays readable until clear_console_interrupt drains it, so that
// every readiness wait that watches it wakes, now or later. Lock-free atomics are safe
// in a signal handler.
std::atomic<int> interrupt_pipe_read{-1};
std::atomic<int> interrupt_pipe_write{-1};

// Async-signal-safe; keeps errno for the code the signal interrupted. A full pipe is
// readable already.
void mark_interrupt_pipe() noexcept {
    int fd = interrupt_pipe_write.load();
    if (fd < 0) return;
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    errno = saved;
}

void drain_interrupt_pipe() noexcept {
    int fd = interrupt_pipe_read.load();
    if (fd < 0) return;
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

bool make_non_blocking_close_on_exec(int fd) noexcept {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Made once for the process and never closed; -1 when the system gave no pipe.
int interrupt_pipe() noexcept {
    static const int read_end = [] {
        int ends[2];
        if (::pipe(ends) != 0) return -1;
        if (!make_non_blocking_close_on_exec(ends[0]) || !make_non_blocking_close_on_exec(ends[1])) {
            ::close(ends[0]);
            ::close(ends[1]);
            return -1;
        }
        interrupt_pipe_read = ends[0];
        interrupt_pipe_write = ends[1];
        // An interrupt that came before the pipe existed is marked in it too.
        if (interrupt_flag) mark_interrupt_pipe();
        return ends[0];
    }();
    return read_end;
}

extern "C" void on_console_interrupt(int) {
    interrupt_flag = 1;
    mark_interrupt_pipe();
}
extern "C" void on_log_reopen_signal(int) {
    log_reopen_flag = 1;
}

// Linux's bit of CAP_NET_BIND_SERVICE in the capability sets (linux/capability.h).
constexpr int net_bind_service_bit = 10;

// The lowest port that needs no privilege: Linux keeps it per network namespace.
int unprivileged_port_start() {
    std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    if (!(sysctl >> start)) return 1024;
    return start;
}

// Whether the effective capabilities hold CAP_NET_BIND_SERVICE (Linux's CapEff line);
// without /proc/self/status, whether this process runs as root.
bool has_bind_service_capability() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        return (effective >> net_bind_service_bit) & 1U;
    }
    return ::geteuid() == 0;
}

// Without SA_RESTART (flags 0), and blocking no other signal while it runs.
void install_handler(int signal, void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    resume_interrupted([&] { return ::nanosleep(&left, &left); });
    throw_if_console_interrupted();
}

void install_console_interrupt_handler() {
    interrupt_pipe();  // before the handler that writes to it
    // No SA_RESTART: a blocking call must return EINTR so that it can notice the flag.
    install_handler(SIGINT, on_console_interrupt);
    install_handler(SIGTERM, on_console_interrupt);
}

bool console_interrupt_requested() noexcept {
    return interrupt_flag != 0;
}

void throw_if_console_interrupted() {
    if (console_interrupt_requested()) throw ConsoleInterrupt();
}

void clear_console_interrupt() noexcept {
    interrupt_flag = 0;
    drain_interrupt_pipe();
}

void request_console_interrupt() noexcept {
    interrupt_flag = 1;
    mark_interrupt_pipe();
}

int console_interrupt_descriptor() noexcept {
    return interrupt_pipe();
}

void install_log_reopen_handler() {
    // No SA_RESTART, as for the console interrupt: the readiness wait returns early so
    // that the loop reopens the log at once; other blocking calls resume.
    install_handler(SIGHUP, on_log_reopen_signal);
}

void request_log_reopen() noexcept {
    log_reopen_flag = 1;
}

bool log_reopen_requested() noexcept {
    return log_reopen_flag != 0;
}

bool take_log_reopen_request() noexcept {
    // One loop takes it; a signal after the exchange is served by a later reopen.
    return log_reopen_flag.exchange(0) != 0;
}

LocalTime local_time_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    ::localtime_r(&now.tv_sec, &parts);
    return {parts.tm_year + 1900,
            parts.tm_mon + 1,
            parts.tm_mday,
            parts.tm_hour,
            parts.tm_min,
            parts.tm_sec,
            static_cast<int>(now.tv_nsec / 1000000)};
}

std::string run_command_output(const std::string& cmd) {
    struct PipeCloser {
        void operator()(std::FILE* stream) const { ::pclose(stream); }
    };
    std::unique_ptr<std::FILE, PipeCloser> stream(::popen(cmd.c_str(), "r"));
    if (!stream) throw SystemError("run command \"" + cmd + "\"", errno);
    std::string output;
    char block[4096];
    auto read_block = [&] {
        std::clearerr(stream.get());
        std::size_t got = std::fread(block, 1, sizeof block, stream.get());
        output.append(block, got);  // a read cut short keeps what it had
        return got;
    };
    auto cut_short = [&](std::size_t got) { return got < sizeof block && std::ferror(stream.get()) && errno == EINTR; };
    while (resume_interrupted(read_block, cut_short) == sizeof block) {
    }
    return output;
}

void ignore_broken_pipe_signal() noexcept {
    install_handler(SIGPIPE, SIG_IGN);
}

bool may_bind_port(int port) noexcept {
    try {
        return port <= 0 || port >= unprivileged_port_start() || has_bind_service_capability();
    } catch (...) {
        return true;  // unreadable figures: the bind itself will tell
    }
}

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

long long descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<long long>(limit.rlim_cur);
}

void run_detached(std::function<void()> work) {
    // A thread inherits the mask of its creator: block everything while it is made.
    sigset_t all{};
    sigset_t previous{};
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& failure) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw SystemError("start thread", failure.code().value());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::thread start_thread(std::function<void()> work) {
    sigset_t all{};
    sigset_t previous{};
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread started;
    try {
        started = std::thread(std::move(work));
    } catch (const std::system_error& failure) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw SystemError("start thread", failure.code().value());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

int usable_processors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::FILE* open_for_appending(const std::string& name, int& error_number) noexcept {
    std::FILE* file = std::fopen(name.c_str(), "ab");
    error_number = file ? 0 : errno;
    return file;
}

const char* text_line_ending() noexcept {
    return "\n";
}

}  // namespace tarvex::sys
