/*
 * Answers the help and version flags both programs share, and reads small decimal option values:
 * read_decimal checks the text itself before from_chars converts it, so parse_loop_count accepts
 * only plain numbers from 1 to max_loops.
 */
#include "common/command_line.h"

#include <algorithm>
#include <charconv>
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

std::optional<int> read_decimal(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    // Checking every character first rejects a sign, a blank or trailing text, which from_chars
    // would accept or stop short at.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::optional<int> parse_loop_count(std::string_view text) noexcept {
    std::optional<int> count = read_decimal(text, 4);
    if (!count || *count < 1 || *count > max_loops) return std::nullopt;
    return count;
}

}  // namespace tarvex
