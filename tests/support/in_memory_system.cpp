// The services of system.h for the in-memory system (in_memory_net.h): its clock, the
// console interrupt and log reopen flags, threads and files as the OS gives them, and
// no command shell.

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include "common/error.h"
#include "common/os/system.h"
#include "tests/support/in_memory_state.h"

namespace tarvex::sys {

namespace {

std::atomic<bool> console_interrupt{false};
std::atomic<bool> log_reopen{false};

}  // namespace

double monotonic_seconds() {
    return test::in_memory().clock;
}

void sleep_seconds(double seconds) {
    throw_if_console_interrupted();
    test::in_memory().clock += seconds;
}

void install_console_interrupt_handler() {}

bool console_interrupt_requested() noexcept {
    return console_interrupt;
}

void throw_if_console_interrupted() {
    if (console_interrupt) throw ConsoleInterrupt();
}

void clear_console_interrupt() noexcept {
    console_interrupt = false;
}

void request_console_interrupt() noexcept {
    console_interrupt = true;
}

void install_log_reopen_handler() {}

void request_log_reopen() noexcept {
    log_reopen = true;
}

bool log_reopen_requested() noexcept {
    return log_reopen;
}

bool take_log_reopen_request() noexcept {
    return log_reopen.exchange(false);
}

// The clock as a time of day on one fixed date, so that the stamps of records show the
// time that passed in memory.
LocalTime local_time_now() {
    double seconds = test::in_memory_state() != nullptr ? test::in_memory_state()->clock : 0;
    auto milliseconds = static_cast<long long>(std::floor(seconds * 1000.0));
    auto of_day = milliseconds % (24LL * 3600 * 1000);
    return {2026,
            12,
            17,
            static_cast<int>(of_day / 3600000),
            static_cast<int>(of_day / 60000 % 60),
            static_cast<int>(of_day / 1000 % 60),
            static_cast<int>(of_day % 1000)};
}

std::string run_command_output(const std::string& cmd) {
    throw SystemError("run \"" + cmd + "\": no command shell in memory", ENOENT);
}

void ignore_broken_pipe_signal() noexcept {}

void raise_descriptor_limit() noexcept {}

long long descriptor_limit() noexcept {
    const test::InMemoryNet::State* state = test::in_memory_state();
    return state != nullptr && state->open_most >= 0 ? state->open_most : 0;
}

bool may_bind_port(int) noexcept {
    return true;
}

void run_detached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

std::FILE* open_for_appending(const std::string& name, int& error_number) noexcept {
    std::FILE* file = std::fopen(name.c_str(), "ab");
    if (file == nullptr) error_number = errno;
    return file;
}

const char* text_line_ending() noexcept {
    return "\n";
}

}  // namespace tarvex::sys
