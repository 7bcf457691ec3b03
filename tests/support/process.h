#pragma once

// Starting a program under test: its own working directory, standard input empty,
// standard output and error written afresh to files in that directory. One implementation
// file per OS (process_posix.cpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tarvex::test {

// The arguments that Process gives `program`: the black-box tests run tarvexserver and
// tarvexclient (their test builds too) with "--loops N" before the test's own
// arguments, N from TARVEX_TEST_LOOPS (1 when it is unset: the cases that hold a
// process to a few dozen descriptors count on one loop's), unless those run no loop
// (--help, -h, --version, --plan, --source-address) or name --loops themselves. So the
// same cases run with one loop and with several, on any machine.
std::vector<std::string> with_test_loops(const std::string& program, const std::vector<std::string>& arguments);

struct ProcessOptions {
    std::filesystem::path working_directory;
    // When set, the limit on open descriptors (soft and hard) the program starts with.
    std::optional<int> descriptor_limit;
    // When set, standard error is a pipe whose reading end is already closed, as when
    // the reader of a pipeline has ended: every write to it fails. Nothing is kept in
    // stderr_path().
    bool standard_error_unread = false;
    // Entries "NAME=value" put into the program's environment, over any of the same name
    // that the test process has (POSIX; the Windows programs take no environment).
    std::vector<std::string> environment = {};
};

class Process {
   public:
    // Starts `program` with `arguments` (not including the program's name). Throws
    // std::runtime_error when it cannot be started.
    Process(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options);
    // Kills the program if it still runs, and waits for it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status once the program has ended within `timeout`, else nullopt. A
    // program ended by a signal reports 128 + the signal number.
    std::optional<int> wait_for_exit(Milliseconds timeout);
    bool running();
    // The operating system's id of the program's process.
    long long id() const noexcept;

    // The console interrupt (Ctrl+C; SIGINT on POSIX).
    void interrupt();
    // The polite request to end (SIGTERM on POSIX).
    void terminate();
#ifndef _WIN32
    // SIGHUP, which asks the programs to reopen their log files.
    void hang_up();
#endif

    std::filesystem::path stdout_path() const;
    std::filesystem::path stderr_path() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::test
