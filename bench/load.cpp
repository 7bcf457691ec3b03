// tarvex_bench_load: the load side of the relay benchmark (bench/run.sh).
//
//   serve [--shared] ADDR:PORT...      the service every load talks to (--shared: with
//                                      SO_REUSEPORT, so that several processes serve one port)
//   bulk  --to EP --dir up|down --bytes N
//   rtt   --to EP --size S --count N
//   rate  --to EP --concurrency C --seconds T [--from EP]
//                                                       (--from: the clients' address, port 0)
//   idle  --to EP --service EP --count K --rtt-count N [--used 1]
//                                                       (holds K idle pairs, then round trips)
//   stall --to EP --service EP --count N
//   hold  --to EP --count K                              (holds K established connections)
//   verify --to EP --connections C --bytes N             (echoed bytes come back intact)
//   synloss --to EP --trials N           (round trips of a pair while new connections open;
//                                         waits for a line on standard input in between)
//   burst --to EP --service EP --connections C --bursts B (C connections opened at once)
//   listen --host H --first PORT --count K                (holds K listeners that never accept)
//   churn --port P --per-second R --seconds T [--abort 1]
//         (a service of its own on 127.0.0.1:P and [::1]:P, so that no bridge serves it,
//          and R connections a second to 127.0.0.1:P, each closed at once: in order, or
//          with a reset when --abort; the service closes its side as soon as it accepts)
//
// EP is "127.0.0.1:PORT" or "[::1]:PORT". Each load prints one JSON object on standard
// output. Every wait has a deadline; a load that cannot finish reports "error".
//
// The service reads a mode byte first on every connection:
//   'e'        echo everything, the mode byte included (so a 1-byte echo is one round trip)
//   'u' N      sink N bytes (N: 8 bytes little-endian), then answer one byte 'k'
//   'd' N      source N bytes (0: without end) and keep the connection until the peer ends
//   'n'        never read again (the peer's sends pile up)
//   's'        answer the number of other open connections (8 bytes) and close
//   'r'        reset every 'n' connection (their unread bytes would hold them open),
//              answer how many (8 bytes) and close
// A connection that sends nothing stays open and idle.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::time_point after_seconds(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

Endpoint parse_endpoint(const std::string& text) {
    Endpoint endpoint;
    endpoint.text = text;
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("endpoint without port: " + text);
    std::string host = text.substr(0, colon);
    auto port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) {
            throw std::runtime_error("bad IPv6 endpoint: " + text);
        }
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

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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

// receive_buffer: SO_RCVBUF in bytes, or 0 for the system's default. from: the address
// to connect from, or null for the one the system picks.
Fd connect_to(const Endpoint& endpoint, int receive_buffer = 0, const Endpoint* from = nullptr) {
    Fd fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail("socket");
    set_nodelay(fd.get());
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

// Waits for fd to be ready for `events` until deadline; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        int got = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (got > 0) return true;
        if (got < 0 && errno != EINTR) fail("poll");
    }
}

void send_all(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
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
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// Makes close send a reset: a connection with unsent bytes would otherwise linger.
void abort_on_close(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---------------------------------------------------------------- the service

class Service {
   public:
    explicit Service(const std::vector<Endpoint>& endpoints, bool shared = false)
        : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_.get() < 0) fail("epoll_create1");
        for (const Endpoint& endpoint : endpoints) {
            Fd listener(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (listener.get() < 0) fail("socket");
            int one = 1;
            setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (shared) setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            if (endpoint.address.ss_family == AF_INET6) {
                setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            }
            if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
                fail("bind " + endpoint.text);
            }
            if (listen(listener.get(), 4096) != 0) fail("listen " + endpoint.text);
            watch(listener.get(), EPOLLIN, EPOLL_CTL_ADD);
            listeners_.push_back(std::move(listener));
        }
        std::fill(source_bytes_.begin(), source_bytes_.end(), 'x');
    }

    void run() {
        std::vector<epoll_event> events(512);
        for (;;) {
            int count = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            if (count < 0) {
                if (errno == EINTR) continue;
                fail("epoll_wait");
            }
            for (int i = 0; i < count; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                int fd = event.data.fd;
                if (is_listener(fd)) {
                    accept_all(fd);
                } else {
                    serve(fd, event.events);
                }
            }
        }
    }

   private:
    enum class Mode { awaiting, header, echo, sink, source, never_read };

    struct Connection {
        Fd fd;
        Mode mode = Mode::awaiting;
        char header_kind = 0;
        unsigned char header[8] = {};
        std::size_t header_got = 0;
        std::uint64_t remaining = 0;  // sink: bytes to take; source: bytes to give
        bool endless = false;
        std::string pending;  // echo bytes the peer has not taken yet
    };

    bool is_listener(int fd) const {
        return std::any_of(listeners_.begin(), listeners_.end(), [fd](const Fd& l) { return l.get() == fd; });
    }

    void watch(int fd, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (epoll_ctl(epoll_.get(), operation, fd, &event) != 0) fail("epoll_ctl");
    }

    void accept_all(int listener) {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
                if (errno == EMFILE || errno == ENFILE) {
                    std::fprintf(stderr, "service: out of descriptors\n");
                    return;
                }
                fail("accept");
            }
            set_nodelay(fd);
            auto connection = std::make_unique<Connection>();
            connection->fd = Fd(fd);
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            connections_[fd] = std::move(connection);
        }
    }

    void drop(int fd) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        connections_.erase(fd);
    }

    void serve(int fd, std::uint32_t events) {
        auto found = connections_.find(fd);
        if (found == connections_.end()) return;
        Connection& connection = *found->second;
        bool keep = true;
        switch (connection.mode) {
            case Mode::awaiting:
            case Mode::header: keep = read_mode(connection); break;
            case Mode::echo: keep = echo(connection, events); break;
            case Mode::sink: keep = sink(connection); break;
            case Mode::source: keep = source(connection, events); break;
            case Mode::never_read: keep = false; break;  // only hang-up is watched
        }
        if (!keep) drop(fd);
    }

    bool read_mode(Connection& connection) {
        int fd = connection.fd.get();
        if (connection.mode == Mode::awaiting) {
            char kind = 0;
            ssize_t got = recv(fd, &kind, 1, 0);
            if (got <= 0) return got < 0 && errno == EAGAIN;
            switch (kind) {
                case 'u':
                case 'd':
                    connection.mode = Mode::header;
                    connection.header_kind = kind;
                    break;
                case 'n':
                    connection.mode = Mode::never_read;
                    watch(fd, EPOLLRDHUP, EPOLL_CTL_MOD);
                    return true;
                case 's': {
                    unsigned char answer[8];
                    put_u64(answer, connections_.size() - 1);
                    send(fd, answer, sizeof answer, MSG_NOSIGNAL);
                    return false;
                }
                case 'r': {
                    unsigned char answer[8];
                    put_u64(answer, reset_never_read());
                    send(fd, answer, sizeof answer, MSG_NOSIGNAL);
                    return false;
                }
                default:
                    connection.mode = Mode::echo;
                    connection.pending.assign(1, kind);
                    return flush_echo(connection);
            }
        }
        ssize_t got = recv(fd, connection.header + connection.header_got, 8 - connection.header_got, 0);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        connection.header_got += static_cast<std::size_t>(got);
        if (connection.header_got < 8) return true;
        connection.remaining = get_u64(connection.header);
        if (connection.header_kind == 'u') {
            connection.mode = Mode::sink;
            return connection.remaining > 0 || finish_sink(connection);
        }
        connection.mode = Mode::source;
        connection.endless = connection.remaining == 0;
        watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        return true;
    }

    std::uint64_t reset_never_read() {
        std::vector<int> doomed;
        for (const auto& [fd, connection] : connections_) {
            if (connection->mode == Mode::never_read) doomed.push_back(fd);
        }
        for (int fd : doomed) {
            abort_on_close(fd);
            drop(fd);
        }
        return doomed.size();
    }

    bool flush_echo(Connection& connection) {
        int fd = connection.fd.get();
        while (!connection.pending.empty()) {
            ssize_t sent = send(fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno != EAGAIN) return false;
                watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                return true;
            }
            connection.pending.erase(0, static_cast<std::size_t>(sent));
        }
        watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    }

    bool echo(Connection& connection, std::uint32_t events) {
        if (!connection.pending.empty()) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) return flush_echo(connection);
            return true;
        }
        ssize_t got = recv(connection.fd.get(), scratch_.data(), scratch_.size(), 0);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        connection.pending.assign(scratch_.data(), static_cast<std::size_t>(got));
        return flush_echo(connection);
    }

    bool finish_sink(Connection& connection) {
        char ack = 'k';
        send(connection.fd.get(), &ack, 1, MSG_NOSIGNAL);
        connection.mode = Mode::echo;  // whatever follows is echoed
        return true;
    }

    bool sink(Connection& connection) {
        for (int round = 0; round < 16; ++round) {
            ssize_t got = recv(connection.fd.get(), scratch_.data(), scratch_.size(), 0);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN;
            auto taken = static_cast<std::uint64_t>(got);
            connection.remaining -= std::min(taken, connection.remaining);
            if (connection.remaining == 0) return finish_sink(connection);
        }
        return true;
    }

    bool source(Connection& connection, std::uint32_t events) {
        int fd = connection.fd.get();
        if (events & EPOLLIN) {
            ssize_t got = recv(fd, scratch_.data(), scratch_.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN)) return false;
        }
        if (events & (EPOLLERR | EPOLLHUP)) return false;
        if (!(events & EPOLLOUT)) return true;
        for (int round = 0; round < 16 && (connection.endless || connection.remaining > 0); ++round) {
            std::size_t size = source_bytes_.size();
            if (!connection.endless)
                size = static_cast<std::size_t>(std::min<std::uint64_t>(size, connection.remaining));
            ssize_t sent = send(fd, source_bytes_.data(), size, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN;
            if (!connection.endless) connection.remaining -= static_cast<std::uint64_t>(sent);
        }
        if (!connection.endless && connection.remaining == 0) watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    }

    Fd epoll_;
    std::vector<Fd> listeners_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::vector<char> scratch_ = std::vector<char>(256 * 1024);
    std::vector<char> source_bytes_ = std::vector<char>(256 * 1024);
};

// ---------------------------------------------------------------- the loads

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

Options parse_options(int argc, char** argv, int first) {
    Options options;
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad option " + key);
        options.values[key.substr(2)] = argv[++i];
    }
    return options;
}

struct LatencyStats {
    double median_us = 0;
    double p99_us = 0;
    std::size_t count = 0;
};

LatencyStats summarize(std::vector<double>& samples_us) {
    LatencyStats stats;
    stats.count = samples_us.size();
    if (samples_us.empty()) return stats;
    std::sort(samples_us.begin(), samples_us.end());
    stats.median_us = samples_us[samples_us.size() / 2];
    stats.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    return stats;
}

// Round trips of `size` bytes on an echo connection; stops after count or at the deadline.
std::vector<double> round_trips(int fd, std::size_t size, long long count, Clock::time_point deadline) {
    std::vector<char> message(size, 'r');
    std::vector<char> answer(size);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (long long i = 0; i < count && Clock::now() < deadline; ++i) {
        auto start = Clock::now();
        send_all(fd, message.data(), size, deadline);
        receive_exact(fd, answer.data(), size, deadline);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return samples;
}

Fd open_echo(const Endpoint& to, Clock::time_point deadline, int receive_buffer = 0) {
    Fd fd = connect_to(to, receive_buffer);
    char mode = 'e';
    send_all(fd.get(), &mode, 1, deadline);
    receive_exact(fd.get(), &mode, 1, deadline);
    return fd;
}

void print_latency(const char* load, const LatencyStats& stats, const std::string& extra = "") {
    std::printf("{\"load\": \"%s\", \"median_us\": %.2f, \"p99_us\": %.2f, \"count\": %zu%s}\n", load, stats.median_us,
                stats.p99_us, stats.count, extra.c_str());
}

int load_rtt(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    auto size = static_cast<std::size_t>(options.number("size", 1));
    long long count = options.number("count", 10000);
    auto deadline = after_seconds(options.real("seconds", 20));
    Fd fd = open_echo(to, deadline);
    std::size_t warm_up = round_trips(fd.get(), size, std::min<long long>(count / 10 + 10, 500), deadline).size();
    std::vector<double> samples = round_trips(fd.get(), size, count, deadline);
    // round_trips: all of them, the opening one and the warm-up included (for CPU per round trip).
    print_latency(
        "rtt", summarize(samples),
        ", \"size\": " + std::to_string(size) + ", \"round_trips\": " + std::to_string(1 + warm_up + samples.size()));
    return samples.empty() ? 1 : 0;
}

int load_bulk(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    std::string direction = options.text("dir");
    auto bytes = static_cast<std::uint64_t>(options.number("bytes", 256LL << 20));
    auto deadline = after_seconds(options.real("seconds", 60));
    Fd fd = connect_to(to);
    std::vector<char> buffer(256 * 1024, 'b');
    unsigned char header[9];
    header[0] = direction == "up" ? 'u' : 'd';
    put_u64(header + 1, bytes);
    auto start = Clock::now();
    send_all(fd.get(), header, sizeof header, deadline);
    if (direction == "up") {
        std::uint64_t left = bytes;
        while (left > 0) {
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            send_all(fd.get(), buffer.data(), size, deadline);
            left -= size;
        }
        char ack = 0;
        receive_exact(fd.get(), &ack, 1, deadline);
    } else {
        std::uint64_t left = bytes;
        while (left > 0) {
            ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail("bulk receive");
            left -= std::min(left, static_cast<std::uint64_t>(got));
        }
    }
    double elapsed = seconds_since(start);
    std::printf("{\"load\": \"bulk\", \"dir\": \"%s\", \"bytes\": %llu, \"seconds\": %.6f, \"mb_per_s\": %.1f}\n",
                direction.c_str(), static_cast<unsigned long long>(bytes), elapsed,
                static_cast<double>(bytes) / elapsed / 1e6);
    return 0;
}

int load_rate(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    std::string from_text = options.text("from", "");
    Endpoint from = from_text.empty() ? Endpoint{} : parse_endpoint(from_text);
    const Endpoint* from_address = from_text.empty() ? nullptr : &from;
    int concurrency = static_cast<int>(options.number("concurrency", 1));
    double seconds = options.real("seconds", 2);
    std::atomic<long long> done{0};
    std::atomic<long long> failed{0};
    auto start = Clock::now();
    auto stop = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < concurrency; ++i) {
        workers.emplace_back([&] {
            while (Clock::now() < stop) {
                try {
                    auto deadline = Clock::now() + std::chrono::seconds(5);
                    Fd fd = connect_to(to, 0, from_address);
                    char byte = 'e';
                    send_all(fd.get(), &byte, 1, deadline);
                    receive_exact(fd.get(), &byte, 1, deadline);
                    done.fetch_add(1, std::memory_order_relaxed);
                } catch (const std::exception&) {
                    failed.fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    double elapsed = seconds_since(start);
    std::printf(
        "{\"load\": \"rate\", \"concurrency\": %d, \"connections\": %lld, \"failed\": %lld, \"seconds\": %.3f, "
        "\"per_s\": %.1f}\n",
        concurrency, done.load(), failed.load(), elapsed, static_cast<double>(done.load()) / elapsed);
    return 0;
}

// How many connections the service has open, asked directly (not through a relay).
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
bool wait_for_service_count(const Endpoint& service, std::uint64_t expected, Clock::time_point deadline,
                            bool exact = false) {
    for (;;) {
        std::uint64_t count = service_connections(service);
        if (exact ? count == expected : count >= expected) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(count + 64 < expected ? 1 : 5));
    }
}

// Opens count connections to `to` that send nothing, in small batches so that a relay
// with a short accept backlog is never overrun; waits until the service has them all.
// used: each connection makes one 1-byte round trip first (an idle pair that has carried data).
std::vector<Fd> open_idle(const Endpoint& to, const Endpoint& service, long long count, std::uint64_t base,
                          Clock::time_point deadline, bool used = false) {
    std::vector<Fd> held;
    held.reserve(static_cast<std::size_t>(count));
    constexpr long long batch = 8;
    while (static_cast<long long>(held.size()) < count) {
        for (long long i = 0; i < batch && static_cast<long long>(held.size()) < count; ++i) {
            held.push_back(used ? open_echo(to, deadline) : connect_to(to));
        }
        if (!wait_for_service_count(service, base + held.size(), deadline)) {
            throw std::runtime_error("service saw fewer connections than were opened");
        }
    }
    return held;
}

std::string read_stdin_line() {
    std::string line;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) line += static_cast<char>(c);
    return line;
}

int load_idle(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    Endpoint service = parse_endpoint(options.text("service"));
    long long count = options.number("count", 0);
    long long rtt_count = options.number("rtt-count", 2000);
    auto deadline = after_seconds(options.real("seconds", 120));
    if (!wait_for_service_count(service, 0, Clock::now() + std::chrono::seconds(10), true)) {
        throw std::runtime_error("service still holds connections of an earlier load");
    }
    // The same round trips first with no idle pair, on the same path and seconds apart, so
    // that the ratio of the two is taken within one run.
    Fd fd = open_echo(to, deadline);
    round_trips(fd.get(), 1, 200, deadline);
    std::vector<double> base_samples = round_trips(fd.get(), 1, rtt_count, deadline);
    auto opening = Clock::now();
    std::vector<Fd> held = open_idle(to, service, count, 1, deadline, options.number("used", 0) != 0);
    double open_seconds = seconds_since(opening);
    round_trips(fd.get(), 1, 200, deadline);
    std::vector<double> samples = round_trips(fd.get(), 1, rtt_count, deadline);
    LatencyStats base = summarize(base_samples);
    LatencyStats stats = summarize(samples);
    std::printf(
        "{\"load\": \"idle\", \"idle\": %lld, \"open_seconds\": %.3f, \"median_us\": %.2f, \"p99_us\": %.2f, "
        "\"count\": %zu, \"base_median_us\": %.2f}\n",
        count, open_seconds, stats.median_us, stats.p99_us, stats.count, base.median_us);
    std::fflush(stdout);
    read_stdin_line();  // the caller measures the relay while the pairs are held
    return 0;
}

int load_hold(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    long long count = options.number("count", 0);
    auto deadline = after_seconds(options.real("seconds", 120));
    std::vector<Fd> held = open_idle(to, to, count, service_connections(to), deadline);
    std::printf("{\"load\": \"hold\", \"held\": %zu}\n", held.size());
    std::fflush(stdout);
    read_stdin_line();
    return 0;
}

// One connection whose reader never reads (in each direction) while another one does
// round trips; the round trips must go on.
int load_stall(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    Endpoint service = parse_endpoint(options.text("service"));
    long long count = options.number("count", 1000);
    double seconds = options.real("seconds", 10);
    auto deadline = after_seconds(seconds);

    // Downstream: the service sends without end and this side never reads.
    Fd unread_down = connect_to(to);
    unsigned char header[9] = {'d'};
    put_u64(header + 1, 0);
    send_all(unread_down.get(), header, sizeof header, deadline);
    // Upstream: this side sends until nothing more is taken; the service never reads.
    Fd unread_up = connect_to(to);
    char mode = 'n';
    send_all(unread_up.get(), &mode, 1, deadline);
    std::vector<char> block(64 * 1024, 'p');
    std::uint64_t pushed = 0;
    auto quiet_since = Clock::now();
    auto fill_deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < fill_deadline && seconds_since(quiet_since) < 0.3) {
        ssize_t sent = send(unread_up.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            pushed += static_cast<std::uint64_t>(sent);
            quiet_since = Clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<double> samples;
    std::string failure;
    try {
        Fd fd = open_echo(to, deadline);
        samples = round_trips(fd.get(), 1, count, deadline);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    abort_on_close(unread_down.get());
    abort_on_close(unread_up.get());
    unread_down.reset();
    unread_up.reset();
    {
        auto reset_deadline = after_seconds(5);
        Fd control = connect_to(service);
        char reset = 'r';
        send_all(control.get(), &reset, 1, reset_deadline);
        unsigned char answer[8];
        receive_exact(control.get(), answer, sizeof answer, reset_deadline);
    }
    LatencyStats stats = summarize(samples);
    bool went_on = static_cast<long long>(samples.size()) == count;
    std::printf(
        "{\"load\": \"stall\", \"went_on\": %s, \"completed\": %zu, \"wanted\": %lld, \"pushed_up\": %llu, "
        "\"median_us\": %.2f, \"p99_us\": %.2f, \"failure\": \"%s\"}\n",
        went_on ? "true" : "false", samples.size(), count, static_cast<unsigned long long>(pushed), stats.median_us,
        stats.p99_us, failure.c_str());
    return 0;
}

// One established echo pair, then `trials` new connections one after another, each opened
// while this side keeps doing round trips on the pair. The caller arranges between the two
// lines this load prints (it waits on standard input) that a new connection's first SYN is
// lost; a relay that connects inline then holds every pair for the retransmission.
int load_synloss(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    long long trials = options.number("trials", 1);
    // A pause between round trips: a pair that mostly sleeps is woken at once by the
    // scheduler, where one that spins is preempted now and then (noise of its own).
    auto gap = std::chrono::microseconds(options.number("gap-us", 1000));
    auto deadline = after_seconds(options.real("seconds", 30));
    Fd pair = open_echo(to, deadline);
    round_trips(pair.get(), 1, 200, deadline);
    std::printf("{\"load\": \"synloss\", \"ready\": true}\n");
    std::fflush(stdout);
    read_stdin_line();

    double worst_us = 0;
    long long during = 0;  // round trips done while a new connection was being opened
    std::string new_ms;    // how long each new connection took to its first echo
    std::string failure;
    for (long long trial = 0; trial < trials && failure.empty(); ++trial) {
        std::atomic<bool> opened{false};
        std::string opening_failure;
        double opening_ms = 0;
        std::thread opener([&] {
            auto start = Clock::now();
            try {
                Fd fresh = open_echo(to, deadline);
                opening_ms = seconds_since(start) * 1e3;
            } catch (const std::exception& error) {
                opening_failure = error.what();
            }
            opened.store(true);
        });
        try {
            while (!opened.load()) {
                std::vector<double> one = round_trips(pair.get(), 1, 1, deadline);
                if (one.empty()) throw std::runtime_error("round trips: deadline passed");
                worst_us = std::max(worst_us, one.front());
                ++during;
                std::this_thread::sleep_for(gap);
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        opener.join();
        if (failure.empty() && !opening_failure.empty()) failure = "new connection: " + opening_failure;
        new_ms += (new_ms.empty() ? "" : ", ") + std::to_string(opening_ms);
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    std::printf(
        "{\"load\": \"synloss\", \"max_rtt_us\": %.1f, \"round_trips\": %lld, \"trials\": %lld, "
        "\"new_connection_ms\": [%s]}\n",
        worst_us, during, trials, new_ms.c_str());
    return 0;
}

// `connections` connections opened at once (non-blocking connects issued back to back),
// each making one 1-byte round trip; the latency of each is counted from the moment before
// the first connect. Repeated `bursts` times, each after the service has let go of the
// connections of the one before.
int load_burst(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    Endpoint service = parse_endpoint(options.text("service"));
    auto connections = static_cast<std::size_t>(options.number("connections", 400));
    long long bursts = options.number("bursts", 1);
    double burst_seconds = options.real("seconds", 20);
    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (epoll.get() < 0) fail("epoll_create1");
    std::vector<double> samples_us;
    long long failed = 0;
    long long done = 0;
    for (; done < bursts; ++done) {
        // A relay may take a while to let go of a burst it could not serve; the bursts
        // that ran stand when it does not in time.
        if (!wait_for_service_count(service, 0, after_seconds(20), true)) {
            if (done == 0) throw std::runtime_error("service still holds connections of an earlier load");
            break;
        }
        std::vector<Fd> sockets;
        for (std::size_t i = 0; i < connections; ++i) {
            Fd fd(socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (fd.get() < 0) fail("socket");
            set_nodelay(fd.get());
            sockets.push_back(std::move(fd));
        }
        std::vector<bool> sent(connections, false);
        std::size_t left = connections;
        auto start = Clock::now();
        for (std::size_t i = 0; i < connections; ++i) {
            int fd = sockets[i].get();
            if (connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0 && errno != EINPROGRESS) {
                ++failed;
                --left;
                sockets[i].reset();
                continue;
            }
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u64 = i;
            if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
        }
        auto deadline = after_seconds(burst_seconds);
        std::vector<epoll_event> events(512);
        auto finish = [&](std::size_t i, bool answered) {
            if (answered) {
                samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            } else {
                ++failed;
            }
            epoll_ctl(epoll.get(), EPOLL_CTL_DEL, sockets[i].get(), nullptr);
            --left;
        };
        while (left > 0 && Clock::now() < deadline) {
            int count = epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100);
            if (count < 0 && errno != EINTR) fail("epoll_wait");
            for (int k = 0; k < count; ++k) {
                auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(k)].data.u64);
                int fd = sockets[i].get();
                if (!sent[i]) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    char mode = 'e';
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
                        send(fd, &mode, 1, MSG_NOSIGNAL) != 1) {
                        finish(i, false);
                        continue;
                    }
                    sent[i] = true;
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.u64 = i;
                    if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fd, &event) != 0) fail("epoll_ctl");
                    continue;
                }
                char answer = 0;
                ssize_t got = recv(fd, &answer, 1, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                finish(i, got == 1);
            }
        }
        failed += static_cast<long long>(left);  // not answered by the deadline
    }
    std::size_t total = samples_us.size() + static_cast<std::size_t>(failed);
    std::sort(samples_us.begin(), samples_us.end());
    // A connection that never answered counts as slower than every one that did: a
    // percentile that falls on one is known only to be beyond the deadline.
    bool beyond_deadline = false;
    auto percentile = [&](std::size_t per_cent) {
        std::size_t rank = std::min(total, total * per_cent / 100 + 1) - 1;
        if (total > 0 && rank < samples_us.size()) return samples_us[rank];
        beyond_deadline = true;
        return burst_seconds * 1e6;
    };
    double median = percentile(50);
    double p99 = percentile(99);
    bool p99_beyond = beyond_deadline;
    double worst = percentile(100);
    std::printf(
        "{\"load\": \"burst\", \"connections\": %zu, \"bursts\": %lld, \"answered\": %zu, \"failed\": %lld, "
        "\"median_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"p99_beyond_deadline\": %s, "
        "\"max_beyond_deadline\": %s}\n",
        connections, done, samples_us.size(), failed, median, p99, worst, p99_beyond ? "true" : "false",
        beyond_deadline ? "true" : "false");
    return 0;
}

// `count` listeners on HOST, ports FIRST.., that never accept: services for a relay that
// follows the host's listeners. Held until a line arrives on standard input.
int load_listen(const Options& options) {
    std::string host = options.text("host", "127.0.0.1");
    long long first = options.number("first", 7200);
    long long count = options.number("count", 1);
    std::vector<Fd> listeners;
    for (long long port = first; port < first + count; ++port) {
        Endpoint endpoint = parse_endpoint(host + ":" + std::to_string(port));
        Fd fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) fail("socket");
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
            fail("bind " + endpoint.text);
        }
        if (listen(fd.get(), 16) != 0) fail("listen " + endpoint.text);
        listeners.push_back(std::move(fd));
    }
    std::printf("{\"load\": \"listen\", \"listeners\": %zu}\n", listeners.size());
    std::fflush(stdout);
    read_stdin_line();
    return 0;
}

Fd listen_on(const Endpoint& endpoint) {
    Fd fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) fail("socket");
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (endpoint.address.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
        fail("bind " + endpoint.text);
    }
    if (listen(fd.get(), 4096) != 0) fail("listen " + endpoint.text);
    return fd;
}

int load_churn(const Options& options) {
    std::string port = std::to_string(options.number("port", 7300));
    double per_second = options.real("per-second", 10000);
    double seconds = options.real("seconds", 5);
    bool abort = options.number("abort", 0) != 0;
    Endpoint service = parse_endpoint("127.0.0.1:" + port);
    Fd v4 = listen_on(service);
    Fd v6 = listen_on(parse_endpoint("[::1]:" + port));
    std::atomic<bool> stopping{false};
    std::thread acceptor([&] {
        while (!stopping) {
            pollfd entry{v4.get(), POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            for (;;) {
                int accepted = accept4(v4.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) break;
                close(accepted);
            }
        }
    });
    long long done = 0;
    long long failed = 0;
    auto start = Clock::now();
    auto total = static_cast<long long>(per_second * seconds);
    for (long long i = 0; i < total; ++i) {
        // Paced: connection i opens at start + i / R, or at once when behind.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(i) / per_second)));
        try {
            Fd fd = connect_to(service);
            if (abort) abort_on_close(fd.get());
            ++done;
        } catch (const std::exception&) {
            ++failed;
        }
    }
    double elapsed = seconds_since(start);
    stopping = true;
    acceptor.join();
    std::printf(
        "{\"load\": \"churn\", \"connections\": %lld, \"failed\": %lld, \"seconds\": %.3f, "
        "\"per_s\": %.1f}\n",
        done, failed, elapsed, static_cast<double>(done) / elapsed);
    return 0;
}

// The byte at `offset` of connection `id` in the verify load: no period near any chunk
// size, and different on every connection, so bytes that are lost, doubled, reordered or
// carried over from another connection show.
unsigned char pattern_byte(std::uint64_t id, std::uint64_t offset) {
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ULL + id * 0xC2B2AE3D27D4EB4FULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<unsigned char>(x >> 56);
}

// Many echo connections at once, each writing a pattern in pieces of varied size and
// reading it back, some pausing their reads now and then so that chunks pile up in the
// relay. Every byte must come back in order on its own connection.
int load_verify(const Options& options) {
    Endpoint to = parse_endpoint(options.text("to"));
    auto connections = static_cast<std::size_t>(options.number("connections", 16));
    auto bytes = static_cast<std::uint64_t>(options.number("bytes", 8 << 20));
    auto deadline = after_seconds(options.real("seconds", 60));
    constexpr std::uint64_t window = 4 << 20;  // bytes a connection may have in flight
    struct Stream {
        Fd fd;
        std::uint64_t sent = 0;
        std::uint64_t verified = 0;
    };
    std::vector<Stream> streams(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        // A small receive buffer: a paused reader soon leaves the relay holding a chunk.
        streams[i].fd = open_echo(to, deadline, 16 * 1024);
        int fd = streams[i].fd.get();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<unsigned char> out(256 * 1024);
    std::vector<unsigned char> in(256 * 1024);
    std::uint64_t seed = 0x2545F4914F6CDD1DULL;
    auto next_random = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    auto start = Clock::now();
    std::string failure;
    std::vector<pollfd> entries(connections);
    while (failure.empty()) {
        bool all_done = true;
        // Every 20 ms a different quarter of the connections stops reading.
        auto slot = static_cast<std::size_t>(seconds_since(start) / 0.02);
        for (std::size_t i = 0; i < connections; ++i) {
            Stream& stream = streams[i];
            bool paused = (i + slot) % 4 == 0 && stream.sent < bytes;
            short events = 0;
            if (stream.sent < bytes && stream.sent - stream.verified < window) events |= POLLOUT;
            if (stream.verified < bytes && !paused) events |= POLLIN;
            entries[i] = {stream.fd.get(), events, 0};
            all_done = all_done && stream.verified == bytes;
        }
        if (all_done) break;
        if (Clock::now() >= deadline) {
            failure = "deadline passed";
            break;
        }
        if (poll(entries.data(), entries.size(), 20) < 0 && errno != EINTR) fail("poll");
        for (std::size_t i = 0; i < connections && failure.empty(); ++i) {
            Stream& stream = streams[i];
            if (entries[i].revents & POLLOUT) {
                std::uint64_t room = std::min(window - (stream.sent - stream.verified), bytes - stream.sent);
                auto size = static_cast<std::size_t>(std::min<std::uint64_t>(room, 1 + next_random() % out.size()));
                for (std::size_t k = 0; k < size; ++k) out[k] = pattern_byte(i, stream.sent + k);
                ssize_t sent = send(stream.fd.get(), out.data(), size, MSG_NOSIGNAL);
                if (sent > 0) stream.sent += static_cast<std::uint64_t>(sent);
                if (sent < 0 && errno != EAGAIN) failure = "send: " + std::string(std::strerror(errno));
            }
            if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t got = recv(stream.fd.get(), in.data(), in.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    failure = "connection " + std::to_string(i) + " ended after " + std::to_string(stream.verified) +
                              " bytes";
                    break;
                }
                for (ssize_t k = 0; k < got; ++k) {
                    if (stream.verified >= stream.sent ||
                        in[static_cast<std::size_t>(k)] != pattern_byte(i, stream.verified)) {
                        failure = "connection " + std::to_string(i) + ": wrong byte at offset " +
                                  std::to_string(stream.verified);
                        break;
                    }
                    ++stream.verified;
                }
            }
        }
    }
    std::uint64_t verified = 0;
    for (const Stream& stream : streams) verified += stream.verified;
    std::printf(
        "{\"load\": \"verify\", \"intact\": %s, \"connections\": %zu, \"bytes\": %llu, \"seconds\": %.3f, "
        "\"failure\": \"%s\"}\n",
        failure.empty() ? "true" : "false", connections, static_cast<unsigned long long>(verified),
        seconds_since(start), failure.c_str());
    return 0;
}

int serve(int argc, char** argv) {
    std::vector<Endpoint> endpoints;
    bool shared = argc > 2 && std::string(argv[2]) == "--shared";
    for (int i = shared ? 3 : 2; i < argc; ++i) endpoints.push_back(parse_endpoint(argv[i]));
    if (endpoints.empty()) throw std::runtime_error("serve needs at least one endpoint");
    Service service(endpoints, shared);
    std::printf("{\"load\": \"serve\", \"ready\": true}\n");
    std::fflush(stdout);
    service.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tarvex_bench_load serve|bulk|rtt|rate|idle|stall|hold|verify|synloss|burst|listen ...\n");
        return 2;
    }
    std::string command = argv[1];
    try {
        if (command == "serve") return serve(argc, argv);
        Options options = parse_options(argc, argv, 2);
        if (command == "bulk") return load_bulk(options);
        if (command == "rtt") return load_rtt(options);
        if (command == "rate") return load_rate(options);
        if (command == "idle") return load_idle(options);
        if (command == "hold") return load_hold(options);
        if (command == "stall") return load_stall(options);
        if (command == "verify") return load_verify(options);
        if (command == "synloss") return load_synloss(options);
        if (command == "burst") return load_burst(options);
        if (command == "listen") return load_listen(options);
        if (command == "churn") return load_churn(options);
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    } catch (const std::exception& error) {
        std::printf("{\"load\": \"%s\", \"error\": \"%s\"}\n", command.c_str(), error.what());
        return 1;
    }
}
