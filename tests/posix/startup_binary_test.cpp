// What both real binaries do before their loops: the log file, the banner, and the
// end through the unhandled-failure hook. Run in a private network namespace, as every
// run of tarvexserver here is.

#include <gtest/gtest.h>
#include <signal.h>

#include "common/version.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::Record;

using Program = test::Binary;

const Program programs[] = {test::server_binary, test::client_binary};

class Startup : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(false);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
};

TEST_F(Startup, LogFileThatCannotBeOpenedEndsTheProgramFromTheConsole) {
    // Each with a command line it takes (the server refuses any argument it does not know).
    const struct {
        Program program;
        std::vector<std::string> arguments;
    } cases[] = {{programs[0], {}}, {programs[1], {"1:h:2"}}};
    for (const auto& [program, arguments] : cases) {
        SCOPED_TRACE(program.name);
        test::TempDir dir;
        std::filesystem::path log = dir / (std::string(program.name) + ".log");
        std::filesystem::create_directory(log);
        test::Process process(program.binary, arguments, test::ProcessOptions{dir.path(), std::nullopt});
        EXPECT_EQ(process.wait_for_exit(5s), 1);
        EXPECT_TRUE(std::filesystem::is_directory(log));
        // The console handler was attached before the file failed: it holds the one
        // record, and nothing else was done (no banner).
        std::vector<Record> console = test::read_records(process.stderr_path());
        ASSERT_EQ(test::messages_of(console), std::vector<std::string>{"CRITICAL: unhandled exception"})
            << test::read_file(process.stderr_path());
        std::string trace = test::trace_text(console[0]);
        EXPECT_NE(trace.find("SystemError"), std::string::npos) << trace;
        EXPECT_NE(trace.find(std::string(program.name) + ".log"), std::string::npos) << trace;
    }
}

TEST_F(Startup, BrokenPipeSignalBeforeAnySocketEndsNeitherProgram) {
    // The server has no bridge and so no socket yet; the client has only its listener.
    const struct {
        Program program;
        std::vector<std::string> arguments;
        int status_when_terminated;
    } cases[] = {{programs[0], {}, 0}, {programs[1], {"18000:h:80"}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.name);
        test::TempDir dir;
        std::filesystem::path log = dir / (std::string(c.program.name) + ".log");
        test::Process process(c.program.binary, c.arguments, test::ProcessOptions{dir.path(), std::nullopt});
        ASSERT_TRUE(test::wait_for_record(log, "INFO", "starting " + std::string(c.program.name) + " v" + version, 5s));
        // A signal whose default action ends the process does so as it is sent, so the
        // request to end that follows can only be seen by a process that ignored it.
        ASSERT_EQ(::kill(static_cast<pid_t>(process.id()), SIGPIPE), 0);
        process.terminate();
        EXPECT_EQ(process.wait_for_exit(5s), c.status_when_terminated) << test::summarize(test::read_records(log));
    }
}

TEST_F(Startup, EachStartAppendsItsRecordsAfterTheOlderRuns) {
    test::TempDir dir;
    for (int run = 0; run < 2; ++run) {
        test::Process client(TARVEX_CLIENT_BINARY, {"1:2"}, test::ProcessOptions{dir.path(), std::nullopt});
        ASSERT_EQ(client.wait_for_exit(5s), 1);
    }
    std::vector<Record> records = test::read_records(dir / "tarvexclient.log");
    std::vector<std::string> one_run{"INFO: " + std::string(40, '*'),
                                     "INFO: starting tarvexclient v" + std::string(version),
                                     "CRITICAL: unhandled exception"};
    std::vector<std::string> expected = one_run;
    expected.insert(expected.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(test::messages_of(records), expected);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_LE(records[2].stamp, records[3].stamp);
}

// A bad --loops value ends either program before anything is set up: a line that says
// why, the usage, status 2, and no log file.
TEST_F(Startup, BadLoopCountEndsEitherProgramWithStatusTwoAndNoLog) {
    const struct {
        const char* binary;
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {TARVEX_CLIENT_BINARY, "tarvexclient", {"--loops", "0", "1:h:2"}},
        {TARVEX_CLIENT_BINARY, "tarvexclient", {"--loops", "two", "1:h:2"}},
        {TARVEX_CLIENT_BINARY, "tarvexclient", {"--loops"}},
        {TARVEX_SERVER_BINARY, "tarvexserver", {"--loops", "1025"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        test::TempDir dir;
        test::Process process(c.binary, c.arguments, test::ProcessOptions{dir.path(), std::nullopt});
        EXPECT_EQ(process.wait_for_exit(5s), 2);
        std::string error = test::read_file(process.stderr_path());
        EXPECT_NE(error.find(std::string(c.name) + ": "), std::string::npos) << error;
        EXPECT_NE(error.find("--loops"), std::string::npos) << error;
        EXPECT_NE(error.find("usage: "), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(dir / (std::string(c.name) + ".log")));
    }
}

}  // namespace
}  // namespace tarvex
