#include "tests/support/files.h"

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvex::test {

bool wait_until(const std::function<bool()>& condition, Milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(5ms);
    }
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            base / ("tarvex-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<Record> parse_records(const std::string& text) {
    static const std::regex record_line(
        R"(^(\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}),(\d{3})): (DEBUG|INFO|ERROR|CRITICAL): (.*)$)");
    std::vector<Record> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch match;
        if (std::regex_match(line, match, record_line)) {
            Record record;
            record.stamp = match[1];
            record.level = match[6];
            record.message = match[7];
            record.seconds_of_day = std::stoi(match[2]) * 3600.0 + std::stoi(match[3]) * 60.0 + std::stoi(match[4]) +
                                    std::stoi(match[5]) / 1000.0;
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
