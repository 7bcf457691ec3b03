// The bridge loop when its port scanner runs out of descriptors: the scan is logged as
// failed and tried again about a second later while the loop goes on; any other
// failure of the scanner still ends the loop.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "server/main_loop.h"

namespace tarvex {
namespace {

// Each test logs at DEBUG into a file of its own in the temporary directory, named by the run's
// random seed and the test's name, so tests and runs do not read each other's records.
class ScanRetry : public testing::Test {
   protected:
    void SetUp() override {
        log_file_ = std::filesystem::temp_directory_path() /
                    ("tarvex_scan_retry_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        // A file left by an earlier run is removed first, so `log_text` sees only this test's
        // lines.
        std::filesystem::remove(log_file_);
        log::logging_setup("DEBUG", log_file_.string());
    }
    void TearDown() override {
        log::logging_reset();
        std::filesystem::remove(log_file_);
    }
    std::string log_text() const {
        std::ifstream in(log_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The search resumes one byte past each hit, so overlapping occurrences are counted too.
    static int count(const std::string& text, const std::string& needle) {
        int found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
        return found;
    }

    std::filesystem::path log_file_;
};

TEST_F(ScanRetry, DescriptorExhaustionIsLoggedAndScannedAgain) {
    // All three errno values share one log file, which is why the check after the loop expects
    // three records.
    for (int exhausted : {EMFILE, ENFILE, ENOBUFS}) {
        int calls = 0;
        MainLoop* running = nullptr;
        // The first scan throws, and the retried scan stops the loop. `running` is set only after
        // construction because the lambda needs the loop's own address.
        MainLoop loop([&] {
            if (++calls == 1) throw SystemError("socket NETLINK_SOCK_DIAG", exhausted);
            running->stop();
            return ListeningPorts{{}, {}, {}};
        });
        running = &loop;
        loop.refresh();
        EXPECT_NO_THROW(loop.run()) << "errno " << exhausted;
        // Exactly two calls: one failed scan and one retry, with `run` returning normally.
        EXPECT_EQ(calls, 2) << "errno " << exhausted;
    }
    std::string text = log_text();
    EXPECT_EQ(
        count(text,
              "ERROR: scan exception - trying again in a second\nTraceback: SystemError: socket NETLINK_SOCK_DIAG"),
        3)
        << text;
}

TEST_F(ScanRetry, OtherScannerFailuresEndTheLoop) {
    // EACCES is not descriptor exhaustion, so `run` lets the error through.
    MainLoop refused([]() -> ListeningPorts { throw SystemError("socket NETLINK_SOCK_DIAG", EACCES); });
    refused.refresh();
    EXPECT_THROW(refused.run(), SystemError);
    MainLoop garbled([]() -> ListeningPorts { throw ParseError("listing line has fewer than three fields"); });
    garbled.refresh();
    EXPECT_THROW(garbled.run(), ParseError);
    EXPECT_EQ(count(log_text(), "scan exception"), 0);
}

}  // namespace
}  // namespace tarvex
