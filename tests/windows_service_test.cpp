// The Windows service: the states it reports to the service control manager and its
// answers to the manager's controls, driven directly (the manager runs a service on a
// thread of its own and sends controls from another, as these tests do), with the real
// bridge loop and log. Under Wine the CI stage also runs the installed service through
// the real manager; recovery actions and the exit code a Windows manager passes to them
// are checked here only.

#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/service.h"
#include "common/os/service_windows.h"
#include "common/os/system.h"
#include "common/startup.h"
#include "common/version.h"
#include "server/main_loop.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// What the session reported, in order; reported from two threads.
class StatusRecorder {
   public:
    service::ServiceSession::StatusReporter reporter() {
        return [this](const SERVICE_STATUS& status) {
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(status);
        };
    }
    std::vector<SERVICE_STATUS> statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    bool reached(DWORD state) {
        for (const SERVICE_STATUS& status : statuses()) {
            if (status.dwCurrentState == state) return true;
        }
        return false;
    }

   private:
    std::mutex mutex_;
    std::vector<SERVICE_STATUS> statuses_;
};

std::vector<DWORD> states_of(const std::vector<SERVICE_STATUS>& statuses) {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& status : statuses) states.push_back(status.dwCurrentState);
    return states;
}

// The server's loop as the service runs it, with nothing to bridge: it idles until the
// console interrupt (the stop control) ends it.
void idle_bridge_loop() {
    try {
        MainLoop loop([] { return ListeningPorts{}; });
        loop.refresh();
        loop.run();
    } catch (const ConsoleInterrupt&) {
        log::debug("keyboard interrupt!");
    }
}

class ServiceSessionTest : public testing::Test {
   protected:
    void SetUp() override {
        sys::clear_console_interrupt();
        sys::take_log_reopen_request();
    }
    void TearDown() override {
        sys::clear_console_interrupt();
        log::logging_reset();
    }

    // The server's start-up, with its log in the test's directory.
    std::function<void()> server_start() {
        return [this] {
            log::logging_setup("INFO", log_.string());
            write_banner("tarvexserver");
        };
    }

    // Runs the session on a thread of its own, as the manager's dispatcher does.
    std::future<int> run_async(const std::function<void()>& start, const std::function<void()>& loop) {
        return std::async(std::launch::async, [this, start, loop] { return session_.run(start, loop); });
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "tarvexserver.log";
    StatusRecorder recorder_;
    service::ServiceSession session_{recorder_.reporter()};
};

TEST_F(ServiceSessionTest, StopAndShutdownEndTheLoopWithExitCodeZero) {
    for (DWORD control : {DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_SHUTDOWN}}) {
        SCOPED_TRACE(control == SERVICE_CONTROL_STOP ? "stop" : "shutdown");
        sys::clear_console_interrupt();
        StatusRecorder recorder;
        service::ServiceSession session(recorder.reporter());
        auto ended = std::async(std::launch::async, [&] { return session.run(server_start(), idle_bridge_loop); });
        ASSERT_TRUE(test::wait_until([&] { return recorder.reached(SERVICE_RUNNING); }, 10s));
        EXPECT_EQ(session.control(control), DWORD{NO_ERROR});
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the loop did not end";
        EXPECT_EQ(ended.get(), 0);

        std::vector<SERVICE_STATUS> statuses = recorder.statuses();
        ASSERT_EQ(states_of(statuses),
                  (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
        for (const SERVICE_STATUS& status : statuses) EXPECT_EQ(status.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
        // Pending states promise progress; settled ones do not.
        EXPECT_GT(statuses[0].dwWaitHint, 0u);
        EXPECT_GT(statuses[0].dwCheckPoint, 0u);
        EXPECT_EQ(statuses[0].dwControlsAccepted, 0u) << "no stop before the loop runs";
        EXPECT_EQ(statuses[1].dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
        EXPECT_EQ(statuses[1].dwWaitHint, 0u);
        EXPECT_EQ(statuses[1].dwCheckPoint, 0u);
        EXPECT_GT(statuses[2].dwWaitHint, 0u);
        EXPECT_GT(statuses[2].dwCheckPoint, 0u);
        EXPECT_EQ(statuses[2].dwControlsAccepted, 0u);
        EXPECT_EQ(statuses[3].dwWin32ExitCode, DWORD{NO_ERROR});
        EXPECT_EQ(statuses[3].dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(statuses[3].dwWaitHint, 0u);

        // A stop that comes after the end changes nothing.
        session.control(SERVICE_CONTROL_STOP);
        EXPECT_EQ(recorder.statuses().size(), statuses.size());

        std::vector<test::Record> records = test::read_records(log_);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[1].message, std::string("starting tarvexserver v") + version);
        EXPECT_EQ(test::count_records(records, "CRITICAL", "unhandled exception"), 0) << test::summarize(records);
        log::logging_reset();
    }
}

TEST_F(ServiceSessionTest, FailureStopsWithServiceSpecificExitCode) {
    struct FailureCase {
        const char* name;
        bool in_start;  // else in the loop, once the log is open
    };
    for (FailureCase failure : {FailureCase{"log file cannot be opened", true}, FailureCase{"scan fails", false}}) {
        SCOPED_TRACE(failure.name);
        test::TempDir dir;
        std::filesystem::path log = dir / "tarvexserver.log";
        if (failure.in_start) std::filesystem::create_directory(log);
        StatusRecorder recorder;
        service::ServiceSession session(recorder.reporter());
        int status = session.run(
            [&] {
                log::logging_setup("INFO", log.string());
                write_banner("tarvexserver");
            },
            [] {
                MainLoop loop([]() -> ListeningPorts { throw SystemError("list listeners", ERROR_ACCESS_DENIED); });
                loop.refresh();
                loop.run();
            });
        EXPECT_EQ(status, 1);
        std::vector<SERVICE_STATUS> statuses = recorder.statuses();
        std::vector<DWORD> expected_states{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED};
        if (failure.in_start) expected_states = {SERVICE_START_PENDING, SERVICE_STOPPED};
        ASSERT_EQ(states_of(statuses), expected_states);
        EXPECT_EQ(statuses.back().dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
        EXPECT_EQ(statuses.back().dwServiceSpecificExitCode, service::failure_exit_code);
        EXPECT_NE(service::failure_exit_code, 0u);
        if (!failure.in_start) {
            std::vector<test::Record> records = test::read_records(log);
            std::vector<test::Record> critical;
            for (const test::Record& record : records) {
                if (record.level == "CRITICAL") critical.push_back(record);
            }
            ASSERT_EQ(critical.size(), 1u) << test::summarize(records);
            EXPECT_EQ(critical[0].message, "unhandled exception");
            ASSERT_FALSE(critical[0].trace.empty());
            EXPECT_NE(critical[0].trace[0].find("SystemError: list listeners"), std::string::npos)
                << critical[0].trace[0];
        }
        log::logging_reset();
    }
}

// A command line that the parser refused: a service has no console, so the reason goes to
// its log, after the banner, and the stop carries an exit code of its own; a start that
// fails besides is the failure it is.
TEST_F(ServiceSessionTest, RefusedCommandLineIsLoggedAndStopsWithExitCodeTwo) {
    const std::string refusal = "tarvexserver: unknown option --exclued";
    struct RefusalCase {
        const char* name;
        bool log_opens;
        int status;
        DWORD service_exit_code;
    };
    for (RefusalCase refused : {RefusalCase{"log opens", true, 2, service::refused_exit_code},
                                RefusalCase{"log file cannot be opened", false, 1, service::failure_exit_code}}) {
        SCOPED_TRACE(refused.name);
        test::TempDir dir;
        std::filesystem::path log = dir / "tarvexserver.log";
        if (!refused.log_opens) std::filesystem::create_directory(log);
        StatusRecorder recorder;
        service::ServiceSession session(recorder.reporter());
        int status = session.refuse(
            [&] {
                log::logging_setup("INFO", log.string());
                write_banner("tarvexserver");
            },
            refusal);
        EXPECT_EQ(status, refused.status);
        EXPECT_EQ(session.exit_status(), refused.status);
        std::vector<SERVICE_STATUS> statuses = recorder.statuses();
        ASSERT_EQ(states_of(statuses), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
        EXPECT_EQ(statuses.back().dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
        EXPECT_EQ(statuses.back().dwServiceSpecificExitCode, refused.service_exit_code);
        EXPECT_EQ(statuses.back().dwControlsAccepted, 0u);
        if (refused.log_opens) {
            std::vector<test::Record> records = test::read_records(log);
            ASSERT_EQ(records.size(), 3u) << test::summarize(records);
            EXPECT_EQ(records[1].message, std::string("starting tarvexserver v") + version);
            EXPECT_EQ(records[2].level, "ERROR");
            EXPECT_EQ(records[2].message, refusal);
        }
        log::logging_reset();
    }
    EXPECT_EQ(static_cast<int>(service::refused_exit_code), service::refused_command_line_status);
}

// The log can be moved while the service runs (as a rotation does); the reopen control
// then starts a new file under the old name.
TEST_F(ServiceSessionTest, ReopenControlStartsANewLogFile) {
    auto ended = run_async(server_start(), idle_bridge_loop);
    ASSERT_TRUE(test::wait_until([&] { return recorder_.reached(SERVICE_RUNNING); }, 10s));
    std::filesystem::path rotated = dir_ / "tarvexserver.log.1";
    std::error_code moved;
    std::filesystem::rename(log_, rotated, moved);
    EXPECT_FALSE(moved) << "the open log could not be moved: " << moved.message();
    EXPECT_EQ(session_.control(service::reopen_log_control), DWORD{NO_ERROR});
    EXPECT_TRUE(test::wait_for_record(log_, "INFO", "log file reopened", 10s)) << test::read_file(log_);
    EXPECT_EQ(
        test::count_records(test::read_records(rotated), "INFO", std::string("starting tarvexserver v") + version), 1);
    EXPECT_EQ(test::count_records(test::read_records(rotated), "INFO", "log file reopened"), 0);
    // The reopen does not count as a state change.
    EXPECT_EQ(states_of(recorder_.statuses()), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));

    session_.control(SERVICE_CONTROL_STOP);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
}

TEST_F(ServiceSessionTest, InterrogateRepeatsTheStateAndOtherControlsAreRefused) {
    auto ended = run_async([] {}, idle_bridge_loop);
    ASSERT_TRUE(test::wait_until([&] { return recorder_.reached(SERVICE_RUNNING); }, 10s));
    EXPECT_EQ(session_.control(SERVICE_CONTROL_INTERROGATE), DWORD{NO_ERROR});
    EXPECT_EQ(states_of(recorder_.statuses()),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING}));
    for (DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_CONTINUE}, DWORD{129}}) {
        EXPECT_EQ(session_.control(control), DWORD{ERROR_CALL_NOT_IMPLEMENTED}) << control;
    }
    EXPECT_FALSE(sys::console_interrupt_requested());
    EXPECT_FALSE(sys::take_log_reopen_request());
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the loop ended without a stop";
    session_.control(SERVICE_CONTROL_STOP);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
}

// A process that the manager did not start runs the program itself, as a console
// program: on the calling thread, in its working directory.
TEST(ServiceConsoleStart, RunsTheProgramOnTheCallingThread) {
    std::thread::id caller = std::this_thread::get_id();
    std::filesystem::path directory = std::filesystem::current_path();
    std::vector<std::string> steps;
    service::Program program{"tarvexserver", "tarvex",
                             [&] {
                                 EXPECT_EQ(std::this_thread::get_id(), caller);
                                 steps.push_back("start");
                             },
                             [&] {
                                 EXPECT_EQ(std::filesystem::current_path(), directory);
                                 steps.push_back("run");
                             }};
    EXPECT_EQ(service::run(program), 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "run"}));
}

// From a console a refused command line is the console's to read: the reason and the
// usage lines on standard error, status 2, and neither the log's start nor the loop.
TEST(ServiceConsoleStart, RefusedCommandLineGoesToStandardErrorOnly) {
    std::filesystem::path directory = std::filesystem::current_path();
    bool started = false;
    bool ran = false;
    service::Program program{"tarvexserver", "tarvex", [&] { started = true; }, [&] { ran = true; }};
    testing::internal::CaptureStderr();
    int status = service::refuse_command_line(program, "tarvexserver: unknown option --exclued",
                                              "usage: tarvexserver [--plan]\n");
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(written, "tarvexserver: unknown option --exclued\nusage: tarvexserver [--plan]\n");
    EXPECT_FALSE(started);
    EXPECT_FALSE(ran);
    EXPECT_EQ(std::filesystem::current_path(), directory);
}

}  // namespace
}  // namespace tarvex

#endif  // _WIN32
