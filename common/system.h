#pragma once

// The OS services that are not sockets: clock, sleep, console interrupt, local time,
// command output and process limits. One implementation file per OS.

#include <cstdint>
#include <string>

namespace tarvex::sys {

// Seconds since the system started; never set back.
double monotonic_seconds();

// Sleeps for the given number of seconds. Throws ConsoleInterrupt if the console
// interrupt arrives meanwhile; other signals resume the sleep.
void sleep_seconds(double seconds);

// Routes the console interrupt (Ctrl+C; on POSIX SIGINT and SIGTERM) to a flag that
// blocking calls and the loops check. The handler does nothing but set the flag.
void install_console_interrupt_handler();
bool console_interrupt_requested() noexcept;
// Throws ConsoleInterrupt if the flag is set.
void throw_if_console_interrupted();
// Clears the flag; for tests that deliver an interrupt on purpose.
void clear_console_interrupt() noexcept;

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

// The line ending of text files on this system ("\n", or "\r\n" on Windows).
const char* text_line_ending() noexcept;

}  // namespace tarvex::sys
