#pragma once

// Linux: what a test reads and sets of the kernel of its private network namespace
// (every namespace has its own counters and settings), and the system tools it runs.

#include <string>
#include <vector>

namespace tarvex::test {

// Handshakes that the namespace's listeners dropped because their accept queue was full
// (TcpExt ListenOverflows; every network namespace counts its own). -1, with a test
// failure, when the kernel does not say.
long long listen_overflows();

// TCP connections of the namespace that a process still holds open (listeners and
// connections that their owner has closed, which linger in the kernel, left out).
int held_connections();

// Raises this process's soft limit on descriptors to `wanted` (the programs it starts
// inherit it); false when the hard limit is lower.
bool allow_descriptors(unsigned long wanted);

// A kernel setting of the namespace, given a new value for the life of the object.
class KernelSetting {
   public:
    KernelSetting(std::string path, const std::string& value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // Empty when the new value holds, else why not.
    const std::string& failure() const noexcept { return failure_; }

   private:
    bool write(const std::string& value);

    std::string path_;
    std::string old_;
    std::string failure_;
};

// Runs a system tool (from /usr/sbin, /sbin, /usr/bin or /bin) to completion. Empty on
// success, else what went wrong.
std::string run_tool(const std::string& name, const std::vector<std::string>& arguments);

}  // namespace tarvex::test
