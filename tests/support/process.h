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

struct ProcessOptions {
    std::filesystem::path working_directory;
    // When set, the limit on open descriptors (soft and hard) the program starts with.
    std::optional<int> descriptor_limit;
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
    // The system's id of the program (POSIX pid, Windows process id).
    long id() const;

    // The console interrupt (Ctrl+C; SIGINT on POSIX).
    void interrupt();
    // The polite request to end (SIGTERM on POSIX).
    void terminate();

    std::filesystem::path stdout_path() const;
    std::filesystem::path stderr_path() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::test
