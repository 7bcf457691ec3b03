#pragma once

// What the load tool's files share (bench/load.cpp: the modes and the service's protocol):
// clocks and deadlines, endpoints, an owner of a descriptor, the socket calls with
// deadlines that every load makes, the options of a mode, latency figures, and the
// service's own requests. Every wait has a deadline; a failure is thrown as
// std::runtime_error, which main reports as the load's "error".

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
Clock::time_point after_seconds(double seconds);

// Throws what failed with the text of errno.
[[noreturn]] void fail(const std::string& what);

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

// "127.0.0.1:PORT" or "[::1]:PORT". Throws for anything else.
Endpoint parse_endpoint(const std::string& text);

// Owns one descriptor, closed when the owner goes.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

   private:
    int fd_ = -1;
};

void set_nodelay(int fd);

// A blocking TCP connection to `endpoint`, with TCP_NODELAY. receive_buffer: SO_RCVBUF
// in bytes, or 0 for the system's default. from: the address to connect from, or null
// for the one the system picks.
Fd connect_to(const Endpoint& endpoint, int receive_buffer = 0, const Endpoint* from = nullptr);

// Waits for fd to be ready for `events` (poll's) until deadline; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline);
// Sends all of `data`; throws at the deadline.
void send_all(int fd, const void* data, std::size_t size, Clock::time_point deadline);
// Reads exactly size bytes; throws at end of stream or at the deadline.
void receive_exact(int fd, void* data, std::size_t size, Clock::time_point deadline);

// The service's 8-byte numbers, little-endian.
void put_u64(unsigned char* out, std::uint64_t value);
std::uint64_t get_u64(const unsigned char* in);

// Makes close send a reset: a connection with unsent bytes would otherwise linger.
void abort_on_close(int fd);

// A mode's options: each "--KEY VALUE".
struct Options {
    std::map<std::string, std::string> values;

    std::string text(const std::string& key) const {
        auto found = values.find(key);
        if (found == values.end()) throw std::runtime_error("missing --" + key);
        return found->second;
    }
    std::string text(const std::string& key, const std::string& fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : found->second;
    }
    long long number(const std::string& key, long long fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : std::stoll(found->second);
    }
    double real(const std::string& key, double fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : std::stod(found->second);
    }
};

// The options after argv[first]. Throws for one that is not "--KEY VALUE".
Options parse_options(int argc, char** argv, int first);

struct LatencyStats {
    double median_us = 0;
    double p99_us = 0;
    std::size_t count = 0;
};

// Sorts the samples and reads the figures from them.
LatencyStats summarize(std::vector<double>& samples_us);

// Round trips of `size` bytes on an echo connection, in microseconds each; stops after
// count or at the deadline.
std::vector<double> round_trips(int fd, std::size_t size, long long count, Clock::time_point deadline);

// A connection in the service's echo mode, its first round trip made.
Fd open_echo(const Endpoint& to, Clock::time_point deadline, int receive_buffer = 0);

// How many connections the service has open, asked directly (not through a relay).
std::uint64_t service_connections(const Endpoint& service);
// Waits until the service counts `expected` open connections (or more; exactly that many
// when `exact`); false at the deadline.
bool wait_for_service_count(const Endpoint& service, std::uint64_t expected, Clock::time_point deadline,
                            bool exact = false);

// One line of standard input, without its end: where a load waits for its caller.
std::string read_stdin_line();

// The modes, one family per file. Each prints one JSON object on standard output and
// returns the process's status.

// bench/load_service.cpp: the service every load talks to (argv: serve [--shared] EP...).
int serve(int argc, char** argv);

// bench/load_transfer.cpp: bytes over established pairs.
int load_rtt(const Options& options);
int load_bulk(const Options& options);
int load_verify(const Options& options);

// bench/load_held.cpp: connections and listeners held open while the caller measures.
int load_idle(const Options& options);
int load_hold(const Options& options);
int load_stall(const Options& options);
int load_listen(const Options& options);

// bench/load_opening.cpp: new connections, many and at once.
int load_rate(const Options& options);
int load_synloss(const Options& options);
int load_burst(const Options& options);
int load_churn(const Options& options);

}  // namespace tarvex::bench
