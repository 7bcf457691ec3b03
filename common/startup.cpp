#include "common/startup.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/os/system.h"
#include "common/version.h"

namespace tarvex {

namespace {

bool hook_installed = false;

[[noreturn]] void on_unhandled_failure() noexcept {
    report_unhandled_failure(std::current_exception());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// Runs while the program loads, before main.
const bool install_hook = [] {
    std::set_terminate(on_unhandled_failure);
    hook_installed = true;
    return true;
}();

}  // namespace

void report_unhandled_failure(const std::exception_ptr& failure) noexcept {
    try {
        log::critical("unhandled exception", failure);
    } catch (...) {
        // Nothing more can be reported when even the log fails here.
    }
}

bool failure_hook_installed() noexcept {
    return install_hook && hook_installed;
}

void write_banner(const std::string& program) {
    log::info("****************************************");
    log::info(log::fill("starting " + program + " v%s", {version}));
}

void start_program(const std::string& program, const std::string& level, const std::string& log_file) {
    // Before the first record: standard error may be a pipe whose reader has gone, and a
    // failed write loses the record for that destination only.
    sys::ignore_broken_pipe_signal();
    sys::install_console_interrupt_handler();
    sys::install_log_reopen_handler();
    sys::raise_descriptor_limit();
    log::logging_setup(level, log_file);
    write_banner(program);
}

}  // namespace tarvex
