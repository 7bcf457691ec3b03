// Windows: clock, sleep, console interrupt, log reopen request, local time, command
// output and files.
//
// The console control handler runs on a thread that the system starts for it, so it
// cannot interrupt a blocking call the way a POSIX signal does: it sets an atomic flag,
// which the sleep looks at between short slices, and wakes the readiness waits
// (interrupt_windows.h).

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/os/interrupt_windows.h"
#include "common/os/system.h"
#include "common/os/windows_api.h"

namespace tarvex::sys {

namespace {

constexpr double sleep_slice_seconds = 0.05;

std::atomic<bool> interrupt_flag{false};
std::atomic<bool> log_reopen_flag{false};

BOOL WINAPI on_console_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        request_console_interrupt();
        return TRUE;  // handled: the process goes on until its loop ends
    }
    return FALSE;  // closing the console, log-off, shut-down: the default action
}

double counter_frequency() {
    static const double frequency = [] {
        LARGE_INTEGER value{};
        ::QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    return frequency;
}

}  // namespace

// The performance counter counts from the start of the system and never goes back.
double monotonic_seconds() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / counter_frequency();
}

void sleep_seconds(double seconds) {
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        throw_if_console_interrupted();
        double left = deadline - monotonic_seconds();
        if (left <= 0) return;
        ::Sleep(static_cast<DWORD>(std::ceil(std::min(left, sleep_slice_seconds) * 1000.0)));
    }
}

void install_console_interrupt_handler() {
    // A process started in a new process group begins with Ctrl+C ignored; take it back,
    // as the POSIX handler replaces an inherited SIG_IGN.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

bool console_interrupt_requested() noexcept {
    return interrupt_flag;
}

void throw_if_console_interrupted() {
    if (console_interrupt_requested()) throw ConsoleInterrupt();
}

void clear_console_interrupt() noexcept {
    interrupt_flag = false;
}

void request_console_interrupt() noexcept {
    interrupt_flag = true;
    wake_pollers_for_console_interrupt();
}

// No signal asks for it here; the service's control handler calls request_log_reopen.
void install_log_reopen_handler() {}

void request_log_reopen() noexcept {
    log_reopen_flag = true;
}

bool log_reopen_requested() noexcept {
    return log_reopen_flag;
}

bool take_log_reopen_request() noexcept {
    return log_reopen_flag.exchange(false);
}

LocalTime local_time_now() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

std::string run_command_output(const std::string& cmd) {
    struct PipeCloser {
        void operator()(std::FILE* stream) const { ::_pclose(stream); }
    };
    // Binary mode: the caller turns CR LF into "\n" itself, as the listing rules say.
    std::unique_ptr<std::FILE, PipeCloser> stream(::_popen(cmd.c_str(), "rb"));
    if (!stream) throw SystemError("run command \"" + cmd + "\"", errno);
    std::string output;
    char block[4096];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, stream.get());
        output.append(block, got);
        if (got < sizeof block) break;
    }
    return output;
}

// Windows has no SIGPIPE: a write whose reader has gone fails with an error code.
void ignore_broken_pipe_signal() noexcept {}

// Windows has no per-process socket limit to raise.
void raise_descriptor_limit() noexcept {}

long long descriptor_limit() noexcept {
    return 0;
}

// Windows reserves no ports for privileged processes.
bool may_bind_port(int) noexcept {
    return true;
}

// The console interrupt comes on a thread of the system's own; no signal mask to keep.
void run_detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& failure) {
        throw SystemError("start thread", failure.code().value());
    }
}

std::thread start_thread(std::function<void()> work) {
    try {
        return std::thread(std::move(work));
    } catch (const std::system_error& failure) {
        throw SystemError("start thread", failure.code().value());
    }
}

// The process's mask covers its own processor group (up to 64); a process that spans
// every group (none set, or more than 64 processors) may use every active processor.
int usable_processors() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int count = 0;
        for (DWORD_PTR bits = process_mask; bits != 0; bits &= bits - 1) ++count;
        DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (active > 64 && process_mask == system_mask) return static_cast<int>(active);
        return count;
    }
    DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<int>(active) : 1;
}

// The C library opens files without delete sharing, so that nothing could move the log
// while it is open; the handle is made here with it and given to the C library.
std::FILE* open_for_appending(const std::string& name, int& error_number) noexcept {
    HANDLE handle = ::CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error_number = static_cast<int>(::GetLastError());
        return nullptr;
    }
    int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND);
    if (descriptor < 0) {
        error_number = errno;
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(descriptor, "ab");
    if (!file) {
        error_number = errno;
        ::_close(descriptor);  // closes the handle too
        return nullptr;
    }
    error_number = 0;
    return file;
}

const char* text_line_ending() noexcept {
    return "\r\n";
}

}  // namespace tarvex::sys
