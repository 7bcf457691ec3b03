#pragma once

// The Windows service's side of the service control manager's protocol, kept apart from
// the manager itself so that tests can drive it: the states it reports and its answer to
// each control. common/os/service_windows.cpp connects it to the manager.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "common/os/windows_api.h"

namespace tarvex::service {

// The user-defined control that asks the service to reopen its log file:
// `sc control tarvexserver 128`.
constexpr DWORD reopen_log_control = 128;
// The service-specific exit code that a stop after a failure reports.
constexpr DWORD failure_exit_code = 1;
// The service-specific exit code that a stop after a refused command line reports: the
// program's status for it.
constexpr DWORD refused_exit_code = 2;
// How long the manager should wait between reports while the service starts or stops.
// Starting only opens the log: RUNNING is reported before the first scan. A stop is
// noticed within a slice of the loop's wait or at the end of a scan, and the loop then
// leaves at once: a scan reads the TCP tables in milliseconds, and on a host without them
// its two netstat runs take about a second.
constexpr DWORD start_wait_hint_ms = 5000;
constexpr DWORD stop_wait_hint_ms = 3000;

class ServiceSession {
   public:
    // `report` passes each status on (SetServiceStatus); it is called on the thread of
    // run and on the thread of control, one call at a time.
    using StatusReporter = std::function<void(const SERVICE_STATUS&)>;
    explicit ServiceSession(StatusReporter report);

    // Reports START_PENDING, runs start, reports RUNNING (stop and shutdown accepted),
    // runs loop, and reports STOPPED: with exit code 0 when loop returned, and when start
    // or loop threw, with ERROR_SERVICE_SPECIFIC_ERROR and failure_exit_code after writing
    // the failure as the unhandled failure is written. Returns 0 or 1 accordingly.
    int run(const std::function<void()>& start, const std::function<void()>& loop);
    // A start whose command line was refused: reports START_PENDING, runs start, writes
    // `refusal` as one error record and reports STOPPED with ERROR_SERVICE_SPECIFIC_ERROR
    // and refused_exit_code, returning 2. A start that throws is handled as in run.
    int refuse(const std::function<void()>& start, const std::string& refusal);
    // What run and refuse return, known before it reports STOPPED (after which the manager may let
    // the process end at once).
    int exit_status() const noexcept { return exit_status_; }

    // The answer to a control from the manager: stop and shutdown report STOP_PENDING and
    // raise the console interrupt, which ends the loop; reopen_log_control requests a log
    // reopen; interrogate reports the state again. NO_ERROR for these, else
    // ERROR_CALL_NOT_IMPLEMENTED.
    DWORD control(DWORD code) noexcept;

   private:
    void report(DWORD state, DWORD wait_hint_ms, DWORD win32_exit_code = NO_ERROR, DWORD service_exit_code = 0);

    StatusReporter report_;
    std::mutex mutex_;
    SERVICE_STATUS status_{};
    std::atomic<int> exit_status_{0};
};

}  // namespace tarvex::service
