// Log rotation with both real binaries: SIGHUP makes them reopen their log file under
// its name, so that the file can be moved away while they run. Run in a private network
// namespace, as every run of tarvexserver here is.

#include <gtest/gtest.h>

#include "common/version.h"
#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::Record;

struct Program : test::Binary {
    std::vector<std::string> arguments;
    int interrupted_status;  // the exit status after SIGINT
};

// Nothing else listens in the private namespace, so the client's fixed port is free.
const Program programs[] = {{test::server_binary, {}, 0}, {test::client_binary, {"18100:tarvex-remote:9"}, 1}};

const std::string reopened = "log file reopened";

class LogReopen : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(false);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    // Starts the program in a fresh working directory, ending the one before.
    void start(const Program& program) {
        process_.reset();
        dir_ = std::make_unique<test::TempDir>();
        log_ = *dir_ / (std::string(program.name) + ".log");
        process_ = std::make_unique<test::Process>(program.binary, program.arguments,
                                                   test::ProcessOptions{dir_->path(), std::nullopt});
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", std::string("starting ") + program.name + " v" + version, 5s))
            << test::read_file(process_->stderr_path());
    }

    int count(const std::filesystem::path& file, std::string_view level, std::string_view message) {
        return test::count_records(test::read_records(file), level, message);
    }

    std::unique_ptr<test::TempDir> dir_;
    std::filesystem::path log_;
    std::unique_ptr<test::Process> process_;
};

TEST_F(LogReopen, HangUpAfterRotationWritesToTheNewFile) {
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        start(program);
        // Two rotations, each moving the file away as logrotate does without copytruncate.
        for (int rotation = 1; rotation <= 2; ++rotation) {
            SCOPED_TRACE("rotation " + std::to_string(rotation));
            std::filesystem::path rotated = *dir_ / (log_.filename().string() + "." + std::to_string(rotation));
            std::filesystem::rename(log_, rotated);
            process_->hang_up();
            ASSERT_TRUE(test::wait_for_record(log_, "INFO", reopened, 5s)) << test::read_file(process_->stderr_path());
            std::vector<Record> fresh = test::read_records(log_);
            EXPECT_EQ(test::messages_of(fresh), std::vector<std::string>{"INFO: " + reopened});
            EXPECT_EQ(count(rotated, "INFO", reopened), rotation == 1 ? 0 : 1);
            EXPECT_EQ(count(rotated, "INFO", std::string("starting ") + program.name + " v" + version),
                      rotation == 1 ? 1 : 0);
        }
        // Records after the reopen go to the new file, and the console has them too.
        process_->interrupt();
        EXPECT_EQ(process_->wait_for_exit(5s), program.interrupted_status);
        EXPECT_EQ(count(process_->stderr_path(), "INFO", reopened), 2);
        EXPECT_EQ(count(log_, "CRITICAL", "unhandled exception"), program.interrupted_status == 0 ? 0 : 1);
    }
}

TEST_F(LogReopen, HangUpWithTheFileInPlaceAppendsToIt) {
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        start(program);
        process_->hang_up();
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", reopened, 5s)) << test::read_file(process_->stderr_path());
        std::vector<std::string> expected{"INFO: " + std::string(40, '*'),
                                          std::string("INFO: starting ") + program.name + " v" + version};
        std::vector<std::string> messages = test::messages_of(test::read_records(log_));
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 2), expected);
        EXPECT_EQ(messages.back(), "INFO: " + reopened);
        EXPECT_TRUE(process_->running());
        process_->interrupt();
        EXPECT_EQ(process_->wait_for_exit(5s), program.interrupted_status);
    }
}

// When the name cannot be opened again, the program keeps the file it has, says so
// there, and reopens at the next SIGHUP once the name can be had.
TEST_F(LogReopen, ReopenThatFailsKeepsTheOpenFile) {
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        start(program);
        std::filesystem::path rotated = *dir_ / (log_.filename().string() + ".1");
        std::filesystem::rename(log_, rotated);
        std::filesystem::create_directory(log_);
        process_->hang_up();
        ASSERT_TRUE(test::wait_for_record(rotated, "ERROR", "log file reopen failed", 5s))
            << test::read_file(process_->stderr_path());
        std::vector<Record> failed =
            test::records_named(test::read_records(rotated), "ERROR", "log file reopen failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(test::trace_text(failed[0]).find("SystemError"), std::string::npos) << test::trace_text(failed[0]);
        EXPECT_TRUE(process_->running());

        std::filesystem::remove(log_);
        process_->hang_up();
        ASSERT_TRUE(test::wait_for_record(log_, "INFO", reopened, 5s)) << test::read_file(process_->stderr_path());
        EXPECT_EQ(count(rotated, "INFO", reopened), 0);
        process_->interrupt();
        EXPECT_EQ(process_->wait_for_exit(5s), program.interrupted_status);
    }
}

}  // namespace
}  // namespace tarvex
