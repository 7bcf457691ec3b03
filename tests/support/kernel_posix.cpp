/*
 * Test helpers that work on the Linux kernel directly: they raise the open-file soft limit, read
 * TCP counters and connection tables under /proc, set a kernel setting file and restore it when
 * the guard is destroyed, and run a system tool with a 30 s limit. Problems come back as false, -1
 * or a text reason, and listen_overflows also records a gtest failure.
 */
#include "tests/support/kernel_posix.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tarvex::test {

// Only the soft limit moves, and never above the hard limit. With soft 1024 and hard 4096, wanting
// 2048 sets soft to 2048, while wanting 8192 returns false and changes nothing.
bool allow_descriptors(unsigned long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

using namespace std::chrono_literals;

long long listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    // The file holds pairs of lines: a heading of counter names, then a line of their values. The
    // TcpExt pair is matched word by word by position.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        std::string name;
        std::string value;
        while (name_words >> name && value_words >> value) {
            if (name == "ListenOverflows") return std::stoll(value);
        }
    }
    ADD_FAILURE() << "no ListenOverflows in /proc/net/netstat";
    return -1;
}

int held_connections() {
    int held = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            std::vector<std::string> columns;
            while (fields >> field) columns.push_back(field);
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (columns.size() < 10) continue;
            // Skips listening rows (state 0A) and rows with inode 0, which no open descriptor
            // holds.
            if (columns[3] != "0A" && columns[9] != "0") ++held;
        }
    }
    return held;
}

KernelSetting::KernelSetting(std::string path, const std::string& value) : path_(std::move(path)) {
    old_ = read_file(path_);
    // An empty old value also counts as failure, so the destructor never writes an empty string
    // back.
    if (old_.empty() || !write(value)) failure_ = path_ + ": " + std::strerror(errno);
}

KernelSetting::~KernelSetting() {
    if (failure_.empty()) write(old_);
}

bool KernelSetting::write(const std::string& value) {
    std::ofstream file(path_);
    file << value;
    file.flush();
    return static_cast<bool>(file);
}

std::string run_tool(const std::string& name, const std::vector<std::string>& arguments) {
    std::string program;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (::access((dir + name).c_str(), X_OK) == 0) {
            program = dir + name;
            break;
        }
    }
    if (program.empty()) return name + " is not installed (run-tests.sh installs it)";
    TempDir dir;
    Process tool(program, arguments, ProcessOptions{dir.path(), std::nullopt});
    std::optional<int> status = tool.wait_for_exit(30s);
    // An optional without a value compares unequal to 0, so a tool that did not end within 30 s
    // goes on to the failure text.
    if (status == 0) return {};
    std::string command = name;
    for (const std::string& argument : arguments) command += " " + argument;
    return command + ": " + (status ? "status " + std::to_string(*status) : "did not end") + ": " +
           read_file(tool.stderr_path());
}

}  // namespace tarvex::test
