#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/os/system.h"

namespace tarvex::log {

namespace {

struct Handler {
    std::FILE* stream;
    bool owns_stream;
    Level threshold;
    std::string name;
    bool console;  // the standard error stream, which translates "\n" itself
};

// One list of handlers for the process. It is set up before the loops start; the
// streams are written (and the file swapped on reopen) under writing().
std::vector<Handler>& handlers() {
    static std::vector<Handler> attached;
    return attached;
}

std::mutex& writing() {
    static std::mutex& lock = *new std::mutex;
    return lock;
}

std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

void report_write_failure(const Handler& handler, const std::string& record, int error_number) {
    SystemError failure("write log record to " + handler.name, error_number);
    std::string report = "--- logging error: a record was lost for " + handler.name + "\n" + describe_failure(failure) +
                         "\nMessage: " + record;
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

// The record as its handler writes it. The console stream translates "\n" itself; the
// file is written as bytes, so every line of the record, a trace's too, gets the
// system's line ending here.
void append_line(const Handler& handler, const std::string& record, std::string& line) {
    const char* ending = handler.console ? "\n" : sys::text_line_ending();
    for (char c : record) {
        if (c == '\n') {
            line += ending;
        } else {
            line += c;
        }
    }
    line += ending;
}

// Under writing().
void write_to(const Handler& handler, const std::string& line) {
    errno = 0;
    bool written = std::fwrite(line.data(), 1, line.size(), handler.stream) == line.size();
    written = std::fflush(handler.stream) == 0 && written;
    if (!written) {
        int error_number = errno;
        std::clearerr(handler.stream);
        if (handler.stream != stderr) report_write_failure(handler, line, error_number);
    }
}

// A record's own line breaks are the ones between its trace lines; any in the texts
// would let outside text (a host name, a listing line) forge records.
void emit(Level level, std::string_view message, const std::vector<std::string>& trace) {
    std::string record = format_record(level, escape_control_characters(message));
    for (const std::string& line : trace) {
        // Two appends: "\n" + string trips a false -Wrestrict in GCC 12's mingw build.
        record += '\n';
        record += escape_control_characters(line);
    }
    std::lock_guard<std::mutex> lock(writing());
    for (const Handler& handler : handlers()) {
        if (level < handler.threshold) continue;
        std::string line;
        append_line(handler, record, line);
        write_to(handler, line);
    }
}

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    return "UNKNOWN";
}

std::optional<Level> level_from_name(std::string_view name) noexcept {
    for (Level level : {Level::debug, Level::info, Level::error, Level::critical}) {
        if (name == level_name(level)) return level;
    }
    return std::nullopt;
}

void logging_setup(const std::string& level, const std::optional<std::string>& fn) {
    logging_reset();
    std::optional<Level> threshold = level_from_name(level);
    if (!threshold) throw ParseError("unknown log level \"" + level + "\"");
    handlers().push_back({stderr, false, *threshold, "<stderr>", true});
    if (fn && !fn->empty()) {
        int error_number = 0;
        std::FILE* file = sys::open_for_appending(*fn, error_number);
        if (!file) throw SystemError("open log file " + *fn, error_number);
        handlers().push_back({file, true, *threshold, *fn, false});
    }
}

void logging_reset() noexcept {
    for (Handler& handler : handlers()) {
        if (handler.owns_stream) std::fclose(handler.stream);
    }
    handlers().clear();
}

void reopen_file() {
    for (Handler& handler : handlers()) {
        if (!handler.owns_stream) continue;
        // The new file first: if it cannot be had, the records go on to the old one.
        int error_number = 0;
        std::FILE* file = sys::open_for_appending(handler.name, error_number);
        if (!file) {
            SystemError failure("reopen log file " + handler.name, error_number);
            error("log file reopen failed", &failure);
            return;
        }
        std::FILE* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(writing());
            old = handler.stream;
            handler.stream = file;
        }
        std::fclose(old);
        info("log file reopened");
    }
}

void debug(std::string_view message) {
    emit(Level::debug, message, {});
}
void info(std::string_view message) {
    emit(Level::info, message, {});
}

void error(std::string_view message, const std::exception* failure) {
    emit(Level::error, message, failure ? trace_lines(*failure) : std::vector<std::string>());
}

void critical(std::string_view message, const std::exception_ptr& failure) {
    emit(Level::critical, message, failure ? trace_lines(failure) : std::vector<std::string>());
}

std::string escape_control_characters(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            const char* hex = "0123456789abcdef";
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xf];
        }
    }
    return escaped;
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string filled;
    auto next = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != values.end()) {
            filled += *next++;
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}

std::string format_record(Level level, std::string_view message) {
    sys::LocalTime now = sys::local_time_now();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%s-%s %s:%s:%s,%03d", now.year, two_digits(now.month).c_str(),
                  two_digits(now.day).c_str(), two_digits(now.hour).c_str(), two_digits(now.minute).c_str(),
                  two_digits(now.second).c_str(), now.millisecond);
    std::string record = stamp;
    record += ": ";
    record += level_name(level);
    record += ": ";
    record += message;
    return record;
}

}  // namespace tarvex::log
