#pragma once

// What both programs do first: the unhandled-failure hook and the start banner.

#include <exception>
#include <string>

namespace tarvex {

// Writes critical "unhandled exception" with the failure's trace; used by the hook.
void report_unhandled_failure(const std::exception_ptr& failure) noexcept;

// The hook is installed when the program loads (a static object in startup.cpp): a
// failure that leaves main reaches it, is reported, and ends the process with status 1.
// Exposed so that a test can check that loading installed it.
bool failure_hook_installed() noexcept;

// The two banner records: 40 asterisks, then "starting <program> v<version>" (v4.3).
void write_banner(const std::string& program);

// What both programs do first: make writes whose reader has gone fail instead of ending
// the process, route the console interrupt and the log reopen request to the loops,
// raise the descriptor limit, set the log up at `level` with `log_file`, and write the
// banner.
// Throws what logging_setup throws.
void start_program(const std::string& program, const std::string& level, const std::string& log_file);

}  // namespace tarvex
