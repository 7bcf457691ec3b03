// The tools every load mode uses (bench/load.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/load.h"

namespace tarvex::bench {

// Elapsed time on Clock as fractional seconds, so 1500 ms since start gives 1.5.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::time_point after_seconds(double seconds) {
    // The double is cast to Clock's own tick type, so a fraction such as 0.02 keeps its 20 ms
    // instead of being cut to whole seconds.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void fail(const std::string& what) {
    // Reads errno when it is called, so it must come straight after the failing system call,
    // before another call can change errno.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

Endpoint parse_endpoint(const std::string& text) {
    Endpoint endpoint;
    endpoint.text = text;
    // rfind takes the last colon, so in "[::1]:8080" the colons inside the brackets stay in the
    // host and "8080" is the port.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("endpoint without port: " + text);
    std::string host = text.substr(0, colon);
    auto port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
    // Only a bracketed host is parsed as IPv6; any other host goes to the IPv4 parser.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) {
            throw std::runtime_error("bad IPv6 endpoint: " + text);
        }
        // length tells bind and connect how many bytes of the storage hold the address.
        endpoint.length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) throw std::runtime_error("bad IPv4 endpoint: " + text);
        endpoint.length = sizeof v4;
    }
    return endpoint;
}

// Turns off Nagle's algorithm so small writes, such as one-byte round trips, leave at once instead
// of waiting to be merged.
void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// With from set, the socket is bound to that local address before the connect. Every error throws
// through fail, and no nonblocking flag is set, so the connect blocks.
Fd connect_to(const Endpoint& endpoint, int receive_buffer, const Endpoint* from) {
    Fd fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail("socket");
    set_nodelay(fd.get());
    // A receive_buffer of zero or below leaves the kernel's default size.
    if (receive_buffer > 0) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from != nullptr) {
        // The port is chosen at the connect, as without a bind: a port taken at the bind
        // would have to be free of every TIME_WAIT of the run, and binds would slow down.
        int one = 1;
        setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&from->address), from->length) != 0) {
            fail("bind " + from->text);
        }
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
        fail("connect " + endpoint.text);
    }
    return fd;
}

// Returns true as soon as poll reports anything on fd and false once the deadline has passed; an
// EINTR wakeup only goes round the loop again.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The cast truncates to milliseconds, so less than 1 ms left already counts as past the
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        // Each wait is capped at 1000 ms and the time left is worked out again on every pass.
        int got = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (got > 0) return true;
        if (got < 0 && errno != EINTR) fail("poll");
    }
}

void send_all(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_DONTWAIT keeps each send from blocking even on a blocking socket, so waits go
        // through wait_ready and its deadline. MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        ssize_t sent = send(fd, next, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_ready(fd, POLLOUT, deadline)) throw std::runtime_error("send: deadline passed");
        } else {
            fail("send");
        }
    }
}

// Reads exactly size bytes; throws at end of stream or at the deadline.
void receive_exact(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    char* next = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = recv(fd, next, size, MSG_DONTWAIT);
        if (got > 0) {
            next += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            throw std::runtime_error("receive: end of stream");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_ready(fd, POLLIN, deadline)) throw std::runtime_error("receive: deadline passed");
        } else {
            fail("recv");
        }
    }
}

void put_u64(unsigned char* out, std::uint64_t value) {
    // Little-endian: byte 0 gets the lowest 8 bits, so 0x0102 is written 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    // Reverses put_u64, reading byte 0 as the lowest 8 bits.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

void abort_on_close(int fd) {
    // Linger on with a zero timeout makes close reset the connection and skip TIME_WAIT.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

Options parse_options(int argc, char** argv, int first) {
    Options options;
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        // Options come in "--key value" pairs. A word without the leading dashes, or a key with no
        // value after it, throws. A repeated key keeps its last value.
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad option " + key);
        options.values[key.substr(2)] = argv[++i];
    }
    return options;
}

LatencyStats summarize(std::vector<double>& samples_us) {
    LatencyStats stats;
    stats.count = samples_us.size();
    if (samples_us.empty()) return stats;
    // Sorts the caller's vector in place.
    std::sort(samples_us.begin(), samples_us.end());
    // With 4 samples this picks index 2, the upper of the two middle values.
    stats.median_us = samples_us[samples_us.size() / 2];
    // With 1000 samples this picks index 990 and with 50 samples index 49. The min keeps a single
    // sample at index 0.
    stats.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    return stats;
}

std::vector<double> round_trips(int fd, std::size_t size, long long count, Clock::time_point deadline) {
    std::vector<char> message(size, 'r');
    std::vector<char> answer(size);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    // Stops early at the deadline, so fewer than count samples may come back. Each sample, in µs,
    // spans the send and the full echo.
    for (long long i = 0; i < count && Clock::now() < deadline; ++i) {
        auto start = Clock::now();
        send_all(fd, message.data(), size, deadline);
        receive_exact(fd, answer.data(), size, deadline);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return samples;
}

// The mode byte 'e' must be answered by one byte before this returns, so the service is in echo
// mode before any payload goes out.
Fd open_echo(const Endpoint& to, Clock::time_point deadline, int receive_buffer) {
    Fd fd = connect_to(to, receive_buffer);
    char mode = 'e';
    send_all(fd.get(), &mode, 1, deadline);
    receive_exact(fd.get(), &mode, 1, deadline);
    return fd;
}

// Every query opens a new connection with its own 5 s deadline, sends 's' and reads an 8-byte
// little-endian count.
std::uint64_t service_connections(const Endpoint& service) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    Fd fd = connect_to(service);
    char mode = 's';
    send_all(fd.get(), &mode, 1, deadline);
    unsigned char answer[8];
    receive_exact(fd.get(), answer, sizeof answer, deadline);
    return get_u64(answer);
}

// Waits until the service counts `expected` open connections (or more); false at the deadline.
bool wait_for_service_count(const Endpoint& service, std::uint64_t expected, Clock::time_point deadline, bool exact) {
    for (;;) {
        std::uint64_t count = service_connections(service);
        if (exact ? count == expected : count >= expected) return true;
        // The deadline is checked only after a query, so at least one query is always made.
        if (Clock::now() >= deadline) return false;
        // Queries every 1 ms while the count is more than 64 below expected, and every 5 ms
        // otherwise. For example, a count of 10 against 100 expected waits 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(count + 64 < expected ? 1 : 5));
    }
}

std::string read_stdin_line() {
    std::string line;
    // Drops the newline; at end of input with nothing read it returns an empty string.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) line += static_cast<char>(c);
    return line;
}

}  // namespace tarvex::bench
