// The bridge loop when a bridge cannot have a descriptor: the shortage passes, so the
// port stays off the ignore list and the bridge opens at the scan about a second later.
// The loop runs on this, the test's only thread, while the descriptor limit is lowered
// under it by its own scripted scanner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "common/log.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "server/main_loop.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

// Keeps the process's descriptor limit and puts it back when it goes.
class DescriptorLimit {
   public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // Leaves no descriptor free: the next one the process asks for fails with EMFILE.
    void exhaust() {
        int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

   private:
    rlimit saved_{};
};

TEST(BridgeDescriptors, BridgeThatFindsNoDescriptorIsTriedAgainInASecond) {
    test::TempDir dir;
    std::filesystem::path log_file = dir / "bridge.log";
    log::logging_setup("DEBUG", log_file.string());
    int port = 0;
    {
        net::Socket probe = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 1);
        port = net::local_port(probe);
    }

    DescriptorLimit limit;
    std::vector<std::chrono::steady_clock::time_point> scans;
    MainLoop* running = nullptr;
    MainLoop loop(PortScanner{[&] {
                                  scans.push_back(std::chrono::steady_clock::now());
                                  if (scans.size() == 1) limit.exhaust();
                                  if (scans.size() == 2) {
                                      limit.restore();
                                      running->stop();  // after this scan's pass
                                  }
                                  return ListeningPorts{{port}, {}, {{port, LocalReach::loopback_listener}}};
                              },
                              5.0});
    running = &loop;
    loop.refresh();
    loop.run();
    limit.restore();
    log::logging_reset();

    ASSERT_EQ(scans.size(), 2u);
    double gap = std::chrono::duration<double>(scans[1] - scans[0]).count();
    EXPECT_GT(gap, 0.5);
    EXPECT_LT(gap, 3.0) << "the next scan waited for the period";
    std::vector<test::Record> records = test::read_records(log_file);
    std::string p = std::to_string(port);
    EXPECT_EQ(test::count_records(records, "INFO", "found new ipv4-only port " + p), 2) << test::summarize(records);
    EXPECT_EQ(test::count_records(records, "ERROR", "bind/listen exception - adding port " + p + " to ignore list"), 0);
    EXPECT_EQ(test::count_records(records, "DEBUG", "listening on port " + p), 1);
    std::vector<test::Record> failures;
    for (const test::Record& record : records) {
        if (record.level == "ERROR" && record.message == "scan exception - trying again in a second") {
            failures.push_back(record);
        }
    }
    ASSERT_EQ(failures.size(), 1u) << test::summarize(records);
    ASSERT_FALSE(failures[0].trace.empty());
    EXPECT_NE(failures[0].trace[0].find("SystemError: socket ipv6"), std::string::npos) << failures[0].trace[0];
}

}  // namespace
}  // namespace tarvex
