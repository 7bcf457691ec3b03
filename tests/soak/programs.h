/*
 * Starts the programs under test and watches them from outside. spawn forks each one into its own
 * directory, with its output going to files there and only descriptors 0 to 2 open. still_running
 * reaps it without blocking and keeps its exit status in the Program. facts_of reads a running
 * process's descriptors, resident memory and CPU time from /proc. LogWatch follows its log file
 * and turns timestamped lines into records, which its count and lookup methods filter by the time
 * they were read.
 */
#pragma once

// The programs under test: their processes, their facts (descriptors, memory, CPU) and
// their log files, read as they grow.

#include "basics.h"

namespace soak {

struct ProcessFacts {
    // -1 means the process's fd directory could not be listed, so no count was taken; 0 means a
    // listing with nothing open.
    int fds = -1;
    int pipes = 0;
    int sockets = 0;
    // Stays -1 when the status file gives no VmRSS line.
    long rss_kib = -1;
    double cpu_seconds = 0;
    // The smallest descriptor number not open; exhaust uses it as the soft limit, so the next
    // descriptor the process asks for is refused.
    int lowest_free_fd = 0;
};

inline ProcessFacts facts_of(pid_t pid) {
    ProcessFacts facts;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = ::opendir(dir.c_str())) {
        std::set<int> open;
        facts.fds = 0;
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            ++facts.fds;
            // The open numbers feed the scan for the lowest free one after the listing: with 0, 1,
            // 2 and 4 open, that scan stops at 3.
            open.insert(std::atoi(entry->d_name));
            char target[256] = {};
            std::string link = dir + "/" + entry->d_name;
            // readlink does not terminate its result, so one byte of the zeroed buffer is kept
            // back as the terminator; targets such as pipe:[N] or socket:[N] give the kind.
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
                if (std::strncmp(target, "pipe:", 5) == 0) ++facts.pipes;
                if (std::strncmp(target, "socket:", 7) == 0) ++facts.sockets;
            }
        }
        ::closedir(listing);
        while (open.count(facts.lowest_free_fd)) ++facts.lowest_free_fd;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) facts.rss_kib = std::atol(line.c_str() + 6);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so the fields are
    // split only after the last ')'; the +2 skips that parenthesis and the space after it.
    std::size_t close_paren = text.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        if (values.size() > 13) {
            double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
            // values[0] is field 3, so field N is values[N - 3], which puts utime at 11 and stime
            // at 12, both in clock ticks; at 100 ticks per second, 250 + 50 ticks give 3.0 s.
            facts.cpu_seconds = (std::atof(values[11].c_str()) + std::atof(values[12].c_str())) / ticks;
        }
    }
    return facts;
}

// The records a program has written to its log file, read as it grows.
class LogWatch {
   public:
    explicit LogWatch(std::string path) : path_(std::move(path)) {}

    // Reads only what was appended since the last poll, from offset_ onward; a missing file leaves
    // all state untouched, and a later poll picks the file up.
    void poll() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        // A line whose newline has not arrived yet stays in partial_ until a later poll completes
        // it, so only whole lines are ever classified.
        partial_ += chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = partial_.substr(start, end - start);
            if (is_record(line)) {
                // Keeps the "LEVEL: message" from column 25 on and stamps it with the driver's
                // clock at reading time, not with the log's timestamp; the since arguments compare
                // against that stamp.
                records_.push_back({now(), line.substr(25), {}});
            } else if (!records_.empty()) {
                // Lines that are not records, such as a stack trace, join the trace of the record
                // before them; any that come before the first record are dropped.
                records_.back().trace += line + "\n";
            }
        }
        partial_.erase(0, start);
    }

    // Records whose "LEVEL: message" starts with `prefix`, seen at or after `since`.
    int count(const std::string& prefix, double since = 0) {
        poll();
        int found = 0;
        for (const Record& record : records_) {
            if (record.seen >= since && record.text.rfind(prefix, 0) == 0) ++found;
        }
        return found;
    }
    int total(double since = 0) {
        poll();
        int found = 0;
        for (const Record& record : records_) found += record.seen >= since;
        return found;
    }
    std::optional<double> first_seen(const std::string& prefix, double since = 0) {
        poll();
        for (const Record& record : records_) {
            if (record.seen >= since && record.text.rfind(prefix, 0) == 0) return record.seen;
        }
        return std::nullopt;
    }
    // The trace lines after the first record that starts with `prefix`.
    std::string trace_of(const std::string& prefix) {
        poll();
        for (const Record& record : records_) {
            if (record.text.rfind(prefix, 0) == 0) return record.trace;
        }
        return {};
    }
    std::map<std::string, int> histogram() {
        poll();
        std::map<std::string, int> counts;
        for (const Record& record : records_) {
            // Digits become '#' and keys are cut at 70 characters, so records that differ only in
            // their numbers fall into one bucket.
            std::string key = record.text;
            for (char& c : key) {
                if (c >= '0' && c <= '9') c = '#';
            }
            if (key.size() > 70) key = key.substr(0, 70);
            ++counts[key];
        }
        return counts;
    }

   private:
    struct Record {
        double seen;
        std::string text;  // "LEVEL: message"
        std::string trace;
    };
    // "2026-12-15 20:30:00,123: INFO: message"
    static bool is_record(const std::string& line) {
        // The separators of that layout are checked at fixed columns; a line of exactly 25
        // characters has no text after the timestamp and is not a record.
        return line.size() > 25 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
               line[19] == ',' && line[23] == ':' && line[24] == ' ';
    }

    std::string path_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::vector<Record> records_;
};

// ---------------------------------------------------------------- the programs

struct Program {
    std::string name;
    pid_t pid = -1;
    std::string dir;
    std::unique_ptr<LogWatch> log;
    int exit_status = -1;
    bool exited = false;
};

inline pid_t spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // Exit statuses 120 (chdir failed) and 121 (execv failed) mark set-up failures in the
        // child; stdout.txt and stderr.txt are created inside the program's directory.
        if (::chdir(dir.c_str()) != 0) _exit(120);
        int null = ::open("/dev/null", O_RDONLY);
        int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Nothing else of the driver or of whoever started it: the programs' descriptors
        // are then their own, and countable.
        long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        // The 65536 cap bounds this loop when the open-files limit is very large.
        for (int fd = 3; fd < limit; ++fd) ::close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        _exit(121);
    }
    return pid;
}

inline bool still_running(Program& program) {
    if (program.exited) return false;
    int status = 0;
    // WNOHANG returns at once. Once the child is reaped, its status is kept, because a second
    // waitpid on it could not report that status again; any other result counts as still running.
    pid_t done = ::waitpid(program.pid, &status, WNOHANG);
    if (done == program.pid) {
        program.exited = true;
        program.exit_status = status;
        return false;
    }
    return true;
}

}  // namespace soak
