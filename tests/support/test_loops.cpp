/*
 * Puts "--loops N" before the arguments of tarvexserver and tarvexclient programs, with N taken
 * from TARVEX_TEST_LOOPS, or 1 when that is unset or empty.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tarvex::test {

std::vector<std::string> with_test_loops(const std::string& program, const std::vector<std::string>& arguments) {
    const char* set = std::getenv("TARVEX_TEST_LOOPS");
    std::string loops = set != nullptr && *set != '\0' ? set : "1";
    std::string name = std::filesystem::path(program).filename().string();
    // Prefix matching also takes in names with a suffix, such as test builds.
    if (!name.starts_with("tarvexserver") && !name.starts_with("tarvexclient")) return arguments;
    for (const std::string& argument : arguments) {
        // Any of these anywhere in the arguments, even as another option's value, leaves the
        // arguments as given. Example: {"x"} becomes {"--loops", "1", "x"}.
        if (argument == "--loops" || argument == "--help" || argument == "-h" || argument == "--version" ||
            argument == "--plan" || argument == "--source-address") {
            return arguments;
        }
    }
    std::vector<std::string> looped{"--loops", loops};
    looped.insert(looped.end(), arguments.begin(), arguments.end());
    return looped;
}

}  // namespace tarvex::test
