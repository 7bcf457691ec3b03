// tarvex_bench_scan: how long one listener scan takes on this host, beside the usual
// ways of listing TCP sockets. Prints one JSON object with the median of each, in µs:
//   scan_us      tarvex::get_listening_ports() (what the server runs at each scan)
//   proc_us      reading /proc/net/tcp and /proc/net/tcp6 to the end
//   ss_us        running `ss -ltn` to completion (process start included)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/port_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double median_us(int runs, Work work) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::size_t read_whole(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t total = 0;
    char block[64 * 1024];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) total += static_cast<std::size_t>(got);
    ::close(fd);
    return total;
}

void run_ss() {
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("ss", "ss", "-ltn", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    tarvex::ListeningPorts ports;
    double scan = median_us(runs, [&] { ports = tarvex::get_listening_ports(); });
    std::size_t proc_bytes = 0;
    double proc = median_us(runs, [&] { proc_bytes = read_whole("/proc/net/tcp") + read_whole("/proc/net/tcp6"); });
    double ss = median_us(runs, run_ss);
    std::printf(
        "{\"load\": \"scan\", \"scan_us\": %.1f, \"proc_us\": %.1f, \"ss_us\": %.1f, \"ipv4_listeners\": %zu, "
        "\"ipv6_listeners\": %zu, \"proc_bytes\": %zu}\n",
        scan, proc, ss, ports.ipv4.size(), ports.ipv6.size(), proc_bytes);
    return 0;
}
