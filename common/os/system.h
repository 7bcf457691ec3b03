#pragma once

// The OS services that are not sockets: clock, sleep, console interrupt, log reopen
// request, local time, command output, files and process limits. One implementation file per OS.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tarvex::sys {

// Seconds since the system started; never set back.
double monotonic_seconds();

// Sleeps for the given number of seconds. Throws ConsoleInterrupt if the console
// interrupt arrives meanwhile; other signals resume the sleep.
void sleep_seconds(double seconds);

// Routes the console interrupt (Ctrl+C; on POSIX SIGINT and SIGTERM) to a flag that
// blocking calls check and the readiness wait serves as an event (poller.h). The
// handler does nothing but set the flag and, on POSIX, mark the descriptor that wakes
// the wait.
void install_console_interrupt_handler();
bool console_interrupt_requested() noexcept;
// Throws ConsoleInterrupt if the flag is set.
void throw_if_console_interrupted();
// Clears the flag (and the wait's descriptor); for tests that deliver an interrupt on purpose.
void clear_console_interrupt() noexcept;
// Sets the flag as the console interrupt does; the service's stop control uses it.
void request_console_interrupt() noexcept;

// Routes the request to reopen the log file (on POSIX SIGHUP; on Windows the service
// control of service.h) to a flag that the loops check once per pass. The handler does
// nothing but set the flag.
void install_log_reopen_handler();
void request_log_reopen() noexcept;
bool log_reopen_requested() noexcept;
// True when a reopen was requested since the last call; clears the request.
bool take_log_reopen_request() noexcept;

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time_now();

// Runs cmd through the system's command shell and returns its standard output as
// bytes, read to the end. Standard error is not captured; the exit status is ignored.
// Throws SystemError if the shell cannot be started.
std::string run_command_output(const std::string& cmd);

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of
// ending the process by a signal (SIGPIPE on POSIX; nothing to do on Windows).
void ignore_broken_pipe_signal() noexcept;

// Raises the soft limit on open descriptors to the hard limit, so that many pairs fit.
// Failure is harmless (the old limit stays) and is not reported.
void raise_descriptor_limit() noexcept;
// The soft limit on open descriptors now, or 0 where there is none per process (Windows)
// or it cannot be read.
long long descriptor_limit() noexcept;

// Whether this process may bind a listener to `port`. On Linux a port below
// net.ipv4.ip_unprivileged_port_start (of this network namespace) needs the effective
// capability CAP_NET_BIND_SERVICE, which root has unless it was dropped; elsewhere on
// POSIX ports below 1024 need root. Windows has no such restriction. Port 0 is always free.
bool may_bind_port(int port) noexcept;

// Runs work on a thread of its own that takes none of the process's signals (they stay
// with the loop's thread). The thread is never joined: it may still be inside a call
// to the system when the process ends. Throws SystemError when no thread can be had.
void run_detached(std::function<void()> work);

// Runs work on a new thread that takes none of the process's signals (they stay with the
// thread that started it), joined by its caller: a loop of its own beside the first.
// Throws SystemError when no thread can be had.
std::thread start_thread(std::function<void()> work);

// How many processors this process may run on (its affinity: sched_getaffinity on Linux,
// the process's affinity mask or every active processor on Windows); at least 1.
int usable_processors() noexcept;

// Opens `name` (relative to the working directory unless absolute) for appending bytes,
// created if missing, such that another program may rename or delete it while it is
// open (log rotation). Returns nullptr on failure with the system's error number in
// `error_number`.
std::FILE* open_for_appending(const std::string& name, int& error_number) noexcept;

// The line ending of text files on this system ("\n", or "\r\n" on Windows).
const char* text_line_ending() noexcept;

}  // namespace tarvex::sys
