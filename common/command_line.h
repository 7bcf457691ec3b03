#pragma once

// The conventional flags both programs answer before anything else: -h/--help and
// --version print to standard output and end the program with status 0.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvex {

// The exit status when argv[1] was one of those flags (after printing), or nullopt
// when the program goes on as usual.
std::optional<int> answer_standard_flags(int argc, char** argv, const char* program, const char* usage);

// An option's value of at most `digits` decimal digits and nothing else ("0" to "9999"
// for 4); nullopt for anything else, a sign or a blank included.
std::optional<int> read_decimal(std::string_view text, std::size_t digits);

}  // namespace tarvex
