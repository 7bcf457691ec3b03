#pragma once

// What the fuzz targets share: a check that ends the run with a message, so that a
// property that fails is reported by libFuzzer like a crash, with the input saved.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvex::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "property failed: %s\n", what.c_str());
    std::abort();
}

inline void require(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

// Printable form of outside text for failure messages.
inline std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char raw : text) {
        auto c = static_cast<unsigned char>(raw);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace tarvex::fuzz
