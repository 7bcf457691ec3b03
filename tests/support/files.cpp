/*
 * Gives tests a deadline-bounded poll, a scratch directory that is removed on destruction, raw
 * whole-file reads and writes, and a parser that turns log text into records. read_file feeds
 * parse_records, which strips line endings and hands each line to parse_record_line. A line that
 * is not a record joins the trace of the record before it. wait_for_record joins these with
 * wait_until, re-reading and re-parsing the whole file on every poll.
 */
#include "tests/support/files.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvex::test {

bool wait_until(const std::function<bool()>& condition, Milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        // The condition is checked once more at the deadline, so a change during the last sleep
        // still counts; a zero timeout checks twice without sleeping.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(5ms);
    }
}

TempDir::TempDir() {
    // Atomic, so concurrent constructions each take a distinct number even if the random device
    // repeats.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            base / ("tarvex-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        // create_directory returns false when the name exists, so a clash tries the next
        // candidate; after 100 clashes the constructor throws.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory under " + base.string());
}

TempDir::~TempDir() {
    // Errors are swallowed because a destructor must not throw; a directory that cannot be removed
    // stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing log reads as empty, so polling it before it exists finds no records instead of
    // failing.
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a failed open and a short write both throw.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

namespace {

// Whether `text` holds a digit at each '9' of `shape` and the same character elsewhere.
bool has_shape(std::string_view text, std::string_view shape) {
    // For shape "99:99", "13:05" matches, while "1a:05" fails at the 'a' and "13-05" fails at the
    // '-'.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

int number_at(std::string_view text, std::size_t at, std::size_t digits) {
    int value = 0;
    // No digit check here: callers pass only spans that has_shape has already proved to be digits.
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Reads "YYYY-MM-DD HH:MM:SS,mmm: LEVEL: message"; false when the line is not a record.
// (Hand-written: a std::regex here costs every test build seconds of compile time.)
bool parse_record_line(std::string_view line, Record& record) {
    constexpr std::string_view stamp_shape = "9999-99-99 99:99:99,999";
    if (line.size() < stamp_shape.size() + 2 || !has_shape(line.substr(0, stamp_shape.size()), stamp_shape) ||
        line.substr(stamp_shape.size(), 2) != ": ") {
        return false;
    }
    std::string_view rest = line.substr(stamp_shape.size() + 2);
    // The ": " after the level is required, so "INFORMATION: x" does not match INFO and becomes a
    // trace line.
    for (std::string_view level : {"DEBUG", "INFO", "ERROR", "CRITICAL"}) {
        if (rest.size() >= level.size() + 2 && rest.substr(0, level.size()) == level &&
            rest.substr(level.size(), 2) == ": ") {
            record.stamp = std::string(line.substr(0, stamp_shape.size()));
            record.level = std::string(level);
            record.message = std::string(rest.substr(level.size() + 2));
            // Offsets 11, 14, 17 and 20 are hour, minute, second and millisecond; a stamp ending
            // 13:05:09,250 gives 13*3600 + 5*60 + 9 + 0.25 = 47109.25.
            record.seconds_of_day = number_at(line, 11, 2) * 3600.0 + number_at(line, 14, 2) * 60.0 +
                                    number_at(line, 17, 2) + number_at(line, 20, 3) / 1000.0;
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Record> parse_records(const std::string& text) {
    std::vector<Record> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // getline leaves the carriage return of CRLF text in place; removing it lets messages
        // compare equal.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Record record;
        if (parse_record_line(line, record)) {
            records.push_back(std::move(record));
        } else if (!records.empty()) {
            records.back().trace.push_back(line);
        }
    }
    return records;
}

std::vector<Record> read_records(const std::filesystem::path& file) {
    return parse_records(read_file(file));
}

int count_records(const std::vector<Record>& records, std::string_view level, std::string_view message) {
    int count = 0;
    for (const Record& record : records) {
        // Level and message must match exactly; there is no prefix or substring matching.
        if (record.level == level && record.message == message) ++count;
    }
    return count;
}

bool wait_for_record(const std::filesystem::path& file, std::string_view level, std::string_view message,
                     Milliseconds timeout, int count) {
    return wait_until([&] { return count_records(read_records(file), level, message) >= count; }, timeout);
}

std::string summarize(const std::vector<Record>& records) {
    std::string text;
    for (const Record& record : records) {
        text += record.level + ": " + record.message + "\n";
        for (const std::string& line : record.trace) text += "    " + line + "\n";
    }
    return text;
}

}  // namespace tarvex::test
