#pragma once

// The process-wide log: every record goes to the standard error stream and, once set
// up with a file name, to that file, each through its own threshold. Records are
// built completely and written with one write each; message texts are written as
// they stand, never read as formats, except that control characters in a message or a
// trace line are written escaped (escape_control_characters), so that every line of
// the log is one the program wrote.
//
// Any thread may write records: each goes out whole (one write per destination, under
// one lock), so lines of different threads never mix, and the records of one thread
// keep their order. Each record is flushed to its destinations as it is written.

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::log {

enum class Level { debug, info, error, critical };

// "DEBUG", "INFO", "ERROR", "CRITICAL".
const char* level_name(Level level) noexcept;
// The level for one of those names; nullopt for anything else.
std::optional<Level> level_from_name(std::string_view name) noexcept;

// Attaches the console handler and, when fn is given and not empty, a handler that
// appends to fn (opened at once). Both filter at `level`. Replaces any earlier set-up.
// Throws ParseError for an unknown level and SystemError when fn cannot be opened;
// the console handler is attached by then.
void logging_setup(const std::string& level, const std::optional<std::string>& fn = std::nullopt);

// Drops every handler and closes the file; for tests that set the log up repeatedly.
void logging_reset() noexcept;

// Opens the log file again under the name it was set up with, appending, in place of
// the one open now (which log rotation may have moved away), and writes info "log file
// reopened" to the new one. When the file cannot be opened, the open one is kept and
// error "log file reopen failed" with trace is written. Nothing happens without a file.
void reopen_file();

void debug(std::string_view message);
void info(std::string_view message);
// `failure`, when given, is described on the lines after the record.
void error(std::string_view message, const std::exception* failure = nullptr);
void critical(std::string_view message, const std::exception_ptr& failure = nullptr);

// Fills the "%s" placeholders of a message text in order; any other "%" stays as it is.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values);

// Control characters (bytes below 0x20, and 0x7f) as "\n", "\r", "\t" or "\x1b"; every
// other byte, "%" and "\" included, unchanged.
std::string escape_control_characters(std::string_view text);

// The record line without line ending: "2026-12-15 20:30:00,123: INFO: message".
std::string format_record(Level level, std::string_view message);

}  // namespace tarvex::log
