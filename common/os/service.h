#pragma once

// Running a program as a service of the system's service manager. On Windows a process
// that the service control manager started runs the program as its service; on POSIX
// the service manager (systemd) runs the program as it is, as a console program, and
// hears of its state through notify_supervisor. One implementation file per OS.

#include <functional>
#include <string>

namespace tarvex::service {

struct Program {
    std::string name;             // the service's name, e.g. "tarvexserver"
    std::string folder;           // its working directory under %ProgramData%, e.g. "tarvex"
    std::function<void()> start;  // log set-up and banner: the service runs once it returns
    std::function<void()> run;    // the loop: returns when a console interrupt ended it
};

// Runs start, then run. Started from a console (or on POSIX): in the calling thread and
// working directory, passing failures on, and returns 0. Started by the Windows service
// control manager: as the service program.name, in %ProgramData%\<folder> (created if
// missing), reporting its state to the manager; the stop and shutdown controls end run
// the way a console interrupt does. Returns 0 once it has stopped after run returned,
// or 1 after a failure, which is written as the unhandled failure is and reported as a
// stop with a service-specific exit code of 1.
int run(const Program& program);

// The status of a start whose command line the program refused.
constexpr int refused_command_line_status = 2;

// Ends a start whose command line the program refuses; `refusal` is the line that says
// why ("tarvexserver: unknown option --x"). Started from a console (or on POSIX): writes
// `refusal` and `usage` to standard error and nothing else, no log opened. Started by the
// Windows service control manager, where there is no console: as the service
// program.name, in %ProgramData%\<folder>, runs program.start (the log and its banner),
// writes `refusal` as one error record and reports the stop with a service-specific exit
// code of 2. Returns 2, or 1 when the start failed (handled as run handles it); program.run
// is never called.
int refuse_command_line(const Program& program, const std::string& refusal, const std::string& usage);

// Tells the service manager how the service is doing: `message` is newline-separated
// "KEY=value" lines of systemd's notify protocol ("READY=1", "STATUS=...", "STOPPING=1"),
// sent as one datagram to the AF_UNIX socket that $NOTIFY_SOCKET names (a path, or an
// abstract name written with a leading '@', which may fill the whole of sun_path). Never
// waits: the socket does not block. Returns false when the message could not be sent
// now (the manager's queue is full, or it has gone); the caller decides whether to send
// it again. Without $NOTIFY_SOCKET, and on Windows (where run() reports the states to
// the service control manager), it does nothing and returns true.
bool notify_supervisor(const std::string& message) noexcept;

}  // namespace tarvex::service
