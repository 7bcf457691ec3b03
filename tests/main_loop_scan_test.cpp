// When the bridge loop scans: at the period its scanner gives, and, when the scanner
// runs out of descriptors, again about a second later while the loop goes on (the scan
// is logged as failed); any other failure of the scanner still ends the loop.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "server/main_loop.h"

namespace tarvex {
namespace {

class ScanRetry : public testing::Test {
   protected:
    void SetUp() override {
        log_file_ = std::filesystem::temp_directory_path() /
                    ("tarvex_scan_retry_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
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
    static int count(const std::string& text, const std::string& needle) {
        int found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
        return found;
    }

    std::filesystem::path log_file_;
};

TEST_F(ScanRetry, DescriptorExhaustionIsLoggedAndScannedAgain) {
    for (int exhausted : {EMFILE, ENFILE, ENOBUFS}) {
        int calls = 0;
        MainLoop* running = nullptr;
        MainLoop loop([&] {
            if (++calls == 1) throw SystemError("socket NETLINK_SOCK_DIAG", exhausted);
            running->stop();
            return ListeningPorts{{}, {}, {}};
        });
        running = &loop;
        loop.refresh();
        EXPECT_NO_THROW(loop.run()) << "errno " << exhausted;
        EXPECT_EQ(calls, 2) << "errno " << exhausted;
    }
    std::string text = log_text();
    EXPECT_EQ(
        count(text,
              "ERROR: scan exception - trying again in a second\nTraceback: SystemError: socket NETLINK_SOCK_DIAG"),
        3)
        << text;
}

TEST_F(ScanRetry, ScansComeAtTheScannersOwnPeriod) {
    // No refresh: the clock has long passed the period, so the first pass scans at once,
    // and each later scan comes once the period has passed since the one before.
    const double period = 0.3;
    std::vector<std::chrono::steady_clock::time_point> scans;
    MainLoop* running = nullptr;
    MainLoop loop(PortScanner{[&] {
                                  scans.push_back(std::chrono::steady_clock::now());
                                  if (scans.size() == 4) running->stop();
                                  return ListeningPorts{};
                              },
                              period});
    running = &loop;
    auto started = std::chrono::steady_clock::now();
    loop.run();
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_LT(std::chrono::duration<double>(scans[0] - started).count(), period) << "the first scan waited";
    for (std::size_t i = 1; i < scans.size(); ++i) {
        EXPECT_GE(std::chrono::duration<double>(scans[i] - scans[i - 1]).count(), period * 0.9) << "scan " << i;
    }
}

TEST_F(ScanRetry, OtherScannerFailuresEndTheLoop) {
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
