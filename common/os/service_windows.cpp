// Windows: a process that the service control manager started runs its program as the
// service; started from a console, StartServiceCtrlDispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT and the program runs as a console program.
//
// The dispatcher runs the service on a thread of its own (service_main) and delivers
// the manager's controls on the thread that called it; the controls reach the loop
// through the same flags as the console interrupt and SIGHUP do on POSIX.

#include "common/os/service_windows.h"

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "common/os/service.h"
#include "common/os/system.h"
#include "common/startup.h"

namespace tarvex::service {

ServiceSession::ServiceSession(StatusReporter report) : report_(std::move(report)) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

void ServiceSession::report(DWORD state, DWORD wait_hint_ms, DWORD win32_exit_code, DWORD service_exit_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing follows a stop (a stop control that crossed the loop's end is too late).
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // Each report of a pending state is progress; the manager waits wait_hint_ms for the next.
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwCurrentState = state;
    status_.dwWaitHint = pending ? wait_hint_ms : 0;
    status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status_.dwWin32ExitCode = win32_exit_code;
    status_.dwServiceSpecificExitCode = service_exit_code;
    report_(status_);
}

int ServiceSession::run(const std::function<void()>& start, const std::function<void()>& loop) {
    try {
        report(SERVICE_START_PENDING, start_wait_hint_ms);
        start();
        report(SERVICE_RUNNING, 0);
        loop();
    } catch (...) {
        report_unhandled_failure(std::current_exception());
        exit_status_ = 1;
        report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, failure_exit_code);
        return 1;
    }
    exit_status_ = 0;
    report(SERVICE_STOPPED, 0);
    return 0;
}

static_assert(static_cast<int>(refused_exit_code) == refused_command_line_status);

int ServiceSession::refuse(const std::function<void()>& start, const std::string& refusal) {
    try {
        report(SERVICE_START_PENDING, start_wait_hint_ms);
        start();
        log::error(refusal);
    } catch (...) {
        report_unhandled_failure(std::current_exception());
        exit_status_ = 1;
        report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, failure_exit_code);
        return 1;
    }
    exit_status_ = static_cast<int>(refused_exit_code);
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, refused_exit_code);
    return exit_status_;
}

DWORD ServiceSession::control(DWORD code) noexcept {
    try {
        switch (code) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                report(SERVICE_STOP_PENDING, stop_wait_hint_ms);
                sys::request_console_interrupt();
                return NO_ERROR;
            case reopen_log_control: sys::request_log_reopen(); return NO_ERROR;
            case SERVICE_CONTROL_INTERROGATE: {
                std::lock_guard<std::mutex> lock(mutex_);
                report_(status_);
                return NO_ERROR;
            }
            default: return ERROR_CALL_NOT_IMPLEMENTED;
        }
    } catch (...) {
        // A reporter that failed (it cannot, with SetServiceStatus) must not end the
        // manager's thread; the control still counts as not carried out.
        return ERROR_EXCEPTION_IN_SERVICE;
    }
}

namespace {

// One service per process: what service_main runs, and its session, which is never
// destroyed since the manager may deliver a control up to the end of the process.
const Program* service_program = nullptr;
// The refusal of the command line, when the service is only to report it.
const std::string* service_refusal = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;

ServiceSession& service_session() {
    static ServiceSession& session = *new ServiceSession([](const SERVICE_STATUS& status) {
        SERVICE_STATUS reported = status;
        ::SetServiceStatus(status_handle, &reported);
    });
    return session;
}

std::wstring widened(const std::string& text) {
    int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// A service starts in the system folder; its log belongs in %ProgramData%\<folder>.
// The folder is asked of the shell: the service account's environment need not name it.
void enter_service_directory(const std::string& folder) {
    wchar_t root[MAX_PATH];
    HRESULT found = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, root);
    if (FAILED(found)) throw SystemError("find %ProgramData%", static_cast<int>(HRESULT_CODE(found)));
    std::wstring directory = std::wstring(root) + L"\\" + widened(folder);
    if (!::CreateDirectoryW(directory.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        throw SystemError("create %ProgramData%\\" + folder, static_cast<int>(::GetLastError()));
    }
    if (!::SetCurrentDirectoryW(directory.c_str())) {
        throw SystemError("enter %ProgramData%\\" + folder, static_cast<int>(::GetLastError()));
    }
}

DWORD WINAPI on_service_control(DWORD code, DWORD, LPVOID, LPVOID session) {
    return static_cast<ServiceSession*>(session)->control(code);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    const Program& program = *service_program;
    std::wstring name = widened(program.name);
    status_handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), on_service_control, &service_session());
    if (!status_handle) {
        // Without a handle nothing can be reported to the manager, which would wait for a
        // stop forever; the end of the process is what it sees instead.
        report_unhandled_failure(std::make_exception_ptr(
            SystemError("register the service's control handler", static_cast<int>(::GetLastError()))));
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    auto start = [&program] {
        enter_service_directory(program.folder);
        program.start();
    };
    if (service_refusal) {
        service_session().refuse(start, *service_refusal);
    } else {
        service_session().run(start, program.run);
    }
}

// True when the service control manager started this process and the service has
// stopped; false when it was started from a console.
bool dispatched_as_service(const Program& program) {
    service_program = &program;
    std::wstring name = widened(program.name);
    SERVICE_TABLE_ENTRYW services[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(services)) return true;
    DWORD error = ::GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        throw SystemError("connect to the service control manager", static_cast<int>(error));
    }
    return false;
}

}  // namespace

int run(const Program& program) {
    if (dispatched_as_service(program)) return service_session().exit_status();
    program.start();
    program.run();
    return 0;
}

int refuse_command_line(const Program& program, const std::string& refusal, const std::string& usage) {
    service_refusal = &refusal;
    if (dispatched_as_service(program)) return service_session().exit_status();
    std::fprintf(stderr, "%s\n%s", refusal.c_str(), usage.c_str());
    return refused_command_line_status;
}

// The service control manager hears of the service's states from run() itself.
bool notify_supervisor(const std::string&) noexcept {
    return true;
}

}  // namespace tarvex::service
