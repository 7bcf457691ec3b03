// tarvexserver's command line, black-box, in a private network namespace: a command line
// it does not take ends it with status 2 before anything is bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/posix/blackbox.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

std::vector<std::string> entries_of(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ServerOptionsBinary : public testing::Test {
   protected:
    void SetUp() override {
        std::string unavailable = test::server_test_unavailable(true);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    // Starts the server with `arguments`, a bind watch preloaded when `watch` is given.
    std::unique_ptr<test::Process> run(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& watch = {}) {
        test::ProcessOptions options{dir_.path(), std::nullopt};
        if (!watch.empty()) {
            std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
            options.environment = {
                std::string("LD_PRELOAD=") + TARVEX_BIND_WATCH_LIBRARY, "TARVEX_BIND_WATCH_LOG=" + watch.string(),
                "ASAN_OPTIONS=" + asan_options + (asan_options.empty() ? "" : ":") + "verify_asan_link_order=0"};
        }
        return std::make_unique<test::Process>(TARVEX_SERVER_BINARY, arguments, options);
    }

    test::TempDir dir_;
    test::TempDir watch_dir_;
};

// A typo must not start the bridges: with a service that a started server would bridge,
// each of these lines ends at once with its reason and the usage line, status 2, having
// bound nothing and opened no log file.
TEST_F(ServerOptionsBinary, RefusedCommandLineEndsWithStatusTwoBindingNothing) {
    test::Service service(Family::ipv4, "0.0.0.0", 0, test::echo());
    const std::vector<std::vector<std::string>> refused = {
        {"--source-adress", "fd00::1"},
        {"--plan", "--no-such-option"},
        {"extra"},
        {"--source-address", "fd00::1", "--plan"},
        {"--exclude", "25"},
    };
    int run_number = 0;
    for (const std::vector<std::string>& arguments : refused) {
        std::string line;
        for (const std::string& argument : arguments) line += "'" + argument + "' ";
        SCOPED_TRACE(line);
        std::filesystem::path watch = watch_dir_ / ("binds-" + std::to_string(run_number++));
        std::unique_ptr<test::Process> server = run(arguments, watch);
        EXPECT_EQ(server->wait_for_exit(10s), 2);
        std::string errors = test::read_file(server->stderr_path());
        EXPECT_EQ(errors.rfind("tarvexserver: ", 0), 0u) << errors;
        EXPECT_NE(errors.find("\nusage: tarvexserver "), std::string::npos) << errors;
        EXPECT_EQ(test::read_file(server->stdout_path()), "");
        EXPECT_EQ(test::read_file(watch), "") << "bound or listened";
        EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
    // The watch sees the binds of a line that is taken: the same server without arguments.
    std::filesystem::path watch = watch_dir_ / "binds-valid";
    std::unique_ptr<test::Process> server = run({}, watch);
    EXPECT_TRUE(test::wait_until([&] { return !test::read_file(watch).empty(); }, 10s));
    EXPECT_TRUE(server->running()) << test::read_file(server->stderr_path());
}

}  // namespace
}  // namespace tarvex
