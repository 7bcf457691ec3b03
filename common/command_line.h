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
// The most loops "--loops N" may ask for.
inline constexpr int max_loops = 1024;
// N of "--loops N", the loops a program runs (each on a thread of its own): a decimal
// number from 1 to max_loops and nothing else; nullopt for anything else.
std::optional<int> parse_loop_count(std::string_view text) noexcept;

}  // namespace tarvex
