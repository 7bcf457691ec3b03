#pragma once

// The conventional flags both programs answer before anything else: -h/--help and
// --version print to standard output and end the program with status 0.

#include <optional>

namespace tarvex {

// The exit status when argv[1] was one of those flags (after printing), or nullopt
// when the program goes on as usual.
std::optional<int> answer_standard_flags(int argc, char** argv, const char* program, const char* usage);

}  // namespace tarvex
