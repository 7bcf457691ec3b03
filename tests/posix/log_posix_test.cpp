// A log destination that fails its writes (/dev/full) loses the record there only.

#include <gtest/gtest.h>

#include "common/log.h"

namespace tarvex {
namespace {

TEST(LogWriteFailure, RecordStillReachesTheConsoleWithAReport) {
    log::logging_setup("INFO", "/dev/full");
    testing::internal::CaptureStderr();
    log::info("lost for the file");
    log::info("the next one too");
    std::string console = testing::internal::GetCapturedStderr();
    log::logging_reset();

    for (const char* message : {"INFO: lost for the file\n", "INFO: the next one too\n"}) {
        EXPECT_NE(console.find(message), std::string::npos) << console;
    }
    // One report per lost record, naming the destination, the failure and the record.
    std::size_t reports = 0;
    for (std::size_t at = 0; (at = console.find("--- logging error", at)) != std::string::npos; ++at) ++reports;
    EXPECT_EQ(reports, 2u) << console;
    EXPECT_NE(console.find("/dev/full"), std::string::npos) << console;
    EXPECT_NE(console.find("SystemError"), std::string::npos) << console;
    EXPECT_NE(console.find("Message: "), std::string::npos) << console;
}

}  // namespace
}  // namespace tarvex
