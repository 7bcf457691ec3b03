/*
 * Shared helpers for the soak driver: a monotonic clock in seconds, a line printer stamped with
 * the time since the run began, printf-style formatting into a string, a global tally of passed
 * and failed checks, and a fatal exit. Every printed line goes through say, so each carries the
 * same elapsed-time prefix and is flushed at once.
 */
#pragma once

// The soak driver's basics: the clock, the run's output, and the tally of its checks.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace soak {

// CLOCK_MONOTONIC is used so that time differences do not jump when the wall clock is changed.
inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This is set during static initialization, so say's timestamps count seconds from program start.
inline double start_time = now();

inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...) {
    std::fprintf(stdout, "[%7.2f] ", now() - start_time);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Flushing after each line keeps the output in order and current even when stdout is a pipe or
    // file.
    std::fflush(stdout);
}

inline std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_text(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates at 1023 characters plus the terminator, so longer text is cut off rather
    // than overrun.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The checks of the run: every one is counted, every failed one is printed.
struct Checks {
    int passed = 0;
    int failed = 0;
    std::vector<std::string> failures;

    bool expect(bool condition, const std::string& what) {
        if (condition) {
            ++passed;
        } else {
            ++failed;
            // Only the first 200 failure texts are kept, while failed still counts every failure.
            if (failures.size() < 200) failures.push_back(what);
            say("FAILED: %s", what.c_str());
        }
        // The condition is returned so that callers can branch on the check they just made.
        return condition;
    }
};
inline Checks checks;

[[noreturn]] inline void die(const std::string& what) {
    say("FATAL: %s", what.c_str());
    std::exit(2);
}

inline std::string mib(std::uint64_t bytes) {
    // For example, 1572864 bytes gives "1.5 MiB".
    return format_text("%.1f MiB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace soak
