#pragma once

// Test helpers around files and waiting: temporary directories, reading the log files
// that the programs write, and waiting on a condition with a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::test {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// Checks `condition` every few milliseconds until it holds or `timeout` has passed.
// Returns whether it held.
bool wait_until(const std::function<bool()>& condition, Milliseconds timeout);

// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

   private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it does not exist.
std::string read_file(const std::filesystem::path& file);
// Writes bytes exactly as given (no line-ending translation).
void write_file(const std::filesystem::path& file, std::string_view bytes);

// One log record as the programs write it: "YYYY-MM-DD HH:MM:SS,mmm: LEVEL: message",
// with the lines that follow it up to the next record (a failure's trace).
struct Record {
    std::string stamp;
    std::string level;
    std::string message;
    std::vector<std::string> trace;
    double seconds_of_day = 0;  // from the stamp, for gaps between records
};

// Every record of a log text; lines before the first record are dropped.
std::vector<Record> parse_records(const std::string& text);
std::vector<Record> read_records(const std::filesystem::path& file);

// The records of `records` whose level is `level` and whose message equals `message`.
int count_records(const std::vector<Record>& records, std::string_view level, std::string_view message);

// Waits until the log file holds at least `count` records with this level and message.
bool wait_for_record(const std::filesystem::path& file, std::string_view level, std::string_view message,
                     Milliseconds timeout, int count = 1);

// "LEVEL: message" lines of the records, for readable failure output.
std::string summarize(const std::vector<Record>& records);

}  // namespace tarvex::test
