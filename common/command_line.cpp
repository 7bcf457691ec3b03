#include "common/command_line.h"

#include <cstdio>
#include <string_view>

#include "common/version.h"

namespace tarvex {

std::optional<int> answer_standard_flags(int argc, char** argv, const char* program, const char* usage) {
    if (argc < 2) return std::nullopt;
    std::string_view flag = argv[1];
    if (flag == "-h" || flag == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (flag == "--version") {
        std::printf("%s %s\n", program, version);
        return 0;
    }
    return std::nullopt;
}

}  // namespace tarvex
