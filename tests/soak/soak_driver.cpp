// tarvex_soak: the fault soak of both programs at once. It runs the services, starts
// tarvexserver and tarvexclient, drives hundreds of concurrent connections through
// each, injects faults, and checks that every byte of every connection that both ends
// closed cleanly arrived in order both ways. tests/soak/soak.sh runs it inside a private
// network namespace (where "soakpeer" resolves to ::1 and fd00::1 is on lo).
//
// Topology (ports are fixed: the namespace is private and empty):
//   via server:   driver -> [::1]:P  -> tarvexserver -> 127.0.0.1:P  (driver's IPv4 service)
//   via wildcard: driver -> [::1]:W or [fd00::1]:W -> tarvexserver -> 127.0.0.1:W (service on 0.0.0.0)
//   via client:   driver -> 127.0.0.1:L -> tarvexclient -> soakpeer:R = [::1]:R (IPv6 service)
//   ignored:      127.0.0.1:Q listens; [::1]:Q is held (bound, not listening), so its
//                 bridge cannot open and Q goes on the ignore list.
//
// Every connection starts with a 16-byte header naming it; both directions then carry
// a pattern derived from the connection and direction, checked byte by byte at its
// offset, and digested on both sides. What each connection does (sizes, who half-closes
// first, resets, vanishing, idling, pacing) is drawn from a seeded generator.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace soak {

// ---------------------------------------------------------------- basics

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double start_time = now();

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::fprintf(stdout, "[%7.2f] ", now() - start_time);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The checks of the run: every one is counted, every failed one is printed.
struct Checks {
    int passed = 0;
    int failed = 0;
    std::vector<std::string> failures;

    bool expect(bool condition, const std::string& what) {
        if (condition) {
            ++passed;
        } else {
            ++failed;
            if (failures.size() < 200) failures.push_back(what);
            say("FAILED: %s", what.c_str());
        }
        return condition;
    }
};
Checks checks;

[[noreturn]] void die(const std::string& what) {
    say("FATAL: %s", what.c_str());
    std::exit(2);
}

std::string mib(std::uint64_t bytes) {
    return format_text("%.1f MiB", static_cast<double>(bytes) / 1048576.0);
}

// ---------------------------------------------------------------- byte streams

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The bytes [offset, offset + size) of the stream `seed`.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::uint64_t block = offset / 8;
    std::size_t skip = static_cast<std::size_t>(offset % 8);
    while (size > 0) {
        std::uint64_t word = splitmix(seed ^ (block * 0xD1B54A32D192ED03ULL));
        unsigned char bytes[8];
        std::memcpy(bytes, &word, 8);
        std::size_t take = std::min<std::size_t>(8 - skip, size);
        std::memcpy(out, bytes + skip, take);
        out += take;
        size -= take;
        skip = 0;
        ++block;
    }
}

// A digest of a byte stream that does not depend on how it was cut into chunks.
class Digest {
   public:
    void update(const unsigned char* data, std::size_t size) {
        while (size > 0 && pending_ > 0) push(*data++), --size;
        while (size >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data, 8);
            mix(word);
            data += 8;
            size -= 8;
        }
        while (size > 0) push(*data++), --size;
    }
    std::uint64_t value() const {
        std::uint64_t h = hash_ ^ (count_ * 0x9E3779B97F4A7C15ULL);
        if (pending_ > 0) h = splitmix(h ^ word_ ^ (static_cast<std::uint64_t>(pending_) << 56));
        return splitmix(h);
    }

   private:
    void push(unsigned char byte) {
        word_ |= static_cast<std::uint64_t>(byte) << (8 * pending_);
        if (++pending_ == 8) {
            mix(word_);
            word_ = 0;
            pending_ = 0;
        }
    }
    void mix(std::uint64_t word) {
        hash_ = (hash_ ^ word) * 0x100000001B3ULL;
        hash_ = (hash_ << 31) | (hash_ >> 33);
        ++count_;
    }
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
    std::uint64_t count_ = 0;
    std::uint64_t word_ = 0;
    unsigned pending_ = 0;
};

constexpr std::size_t header_size = 16;
constexpr std::uint64_t header_magic = 0x7461727665785351ULL;  // "tarvexSQ"

void make_header(std::uint64_t id, unsigned char* out) {
    std::uint64_t check = splitmix(id ^ header_magic);
    std::memcpy(out, &id, 8);
    std::memcpy(out + 8, &check, 8);
}

std::optional<std::uint64_t> read_header(const unsigned char* in) {
    std::uint64_t id, check;
    std::memcpy(&id, in, 8);
    std::memcpy(&check, in + 8, 8);
    if (check != splitmix(id ^ header_magic)) return std::nullopt;
    return id;
}

// ---------------------------------------------------------------- sockets

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;
};

Address make_address(const std::string& host, int port) {
    Address address;
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) die("bad address " + host);
        address.length = sizeof v6;
        address.text = "[" + host + "]:" + std::to_string(port);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) die("bad address " + host);
        address.length = sizeof v4;
        address.text = host + ":" + std::to_string(port);
    }
    return address;
}

int open_listener(const Address& address, bool listen_too = true) {
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    if (listen_too) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        die("bind " + address.text + ": " + std::strerror(errno));
    }
    if (listen_too && ::listen(fd, 4096) != 0) die("listen " + address.text + ": " + std::strerror(errno));
    return fd;
}

void reset_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// ---------------------------------------------------------------- process facts

struct ProcessFacts {
    int fds = -1;
    int pipes = 0;
    int sockets = 0;
    long rss_kib = -1;
    double cpu_seconds = 0;
    int lowest_free_fd = 0;
};

ProcessFacts facts_of(pid_t pid) {
    ProcessFacts facts;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = ::opendir(dir.c_str())) {
        std::set<int> open;
        facts.fds = 0;
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            ++facts.fds;
            open.insert(std::atoi(entry->d_name));
            char target[256] = {};
            std::string link = dir + "/" + entry->d_name;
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
    std::size_t close_paren = text.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        if (values.size() > 13) {
            double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
            facts.cpu_seconds = (std::atof(values[11].c_str()) + std::atof(values[12].c_str())) / ticks;
        }
    }
    return facts;
}

// The records a program has written to its log file, read as it grows.
class LogWatch {
   public:
    explicit LogWatch(std::string path) : path_(std::move(path)) {}

    void poll() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        partial_ += chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = partial_.substr(start, end - start);
            if (is_record(line)) {
                records_.push_back({now(), line.substr(25), {}});
            } else if (!records_.empty()) {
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
        return line.size() > 25 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
               line[19] == ',' && line[23] == ':' && line[24] == ' ';
    }

    std::string path_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::vector<Record> records_;
};

// ---------------------------------------------------------------- connection plans

enum class Path { server, wildcard, outside, client };
const char* path_name(Path path) {
    switch (path) {
        case Path::server: return "server";
        case Path::wildcard: return "server-wildcard";
        case Path::outside: return "server-from-fd00::1";
        case Path::client: return "client";
    }
    return "?";
}
bool through_server(Path path) {
    return path != Path::client;
}

enum class Mode { duplex, request_response, server_first };

enum class Fault {
    none,
    reset_by_client,              // the client end resets while sending
    reset_by_client_after_close,  // ... after it half-closed, while receiving
    reset_by_service,             // the service end resets while sending
    vanish_client,                // the client end closes while data still comes to it
    vanish_service,               // the service end closes while data still comes to it
    instant_close,                // connect, close at once
    instant_reset,                // connect, reset at once (before the program accepts)
    abort_connecting,             // close while the connect is still going on
};
const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::none: return "clean";
        case Fault::reset_by_client: return "reset by client";
        case Fault::reset_by_client_after_close: return "reset by client after half-close";
        case Fault::reset_by_service: return "reset by service";
        case Fault::vanish_client: return "client vanished mid-stream";
        case Fault::vanish_service: return "service vanished mid-stream";
        case Fault::instant_close: return "open and close at once";
        case Fault::instant_reset: return "reset before accept";
        case Fault::abort_connecting: return "closed while connecting";
    }
    return "?";
}
bool is_instant(Fault fault) {
    return fault == Fault::instant_close || fault == Fault::instant_reset || fault == Fault::abort_connecting;
}
bool faulted_by_client(Fault fault) {
    return fault == Fault::reset_by_client || fault == Fault::reset_by_client_after_close ||
           fault == Fault::vanish_client;
}
bool faulted_by_service(Fault fault) {
    return fault == Fault::reset_by_service || fault == Fault::vanish_service;
}

struct Plan {
    std::uint64_t id = 0;
    Path path = Path::server;
    Mode mode = Mode::duplex;
    Fault fault = Fault::none;
    std::uint64_t up = 0;    // client -> service payload bytes
    std::uint64_t down = 0;  // service -> client payload bytes
    std::uint64_t fault_at = 0;
    double idle_seconds = 0;                // the client waits this long before its header
    std::uint64_t pace = 0;                 // bytes per 100 ms for each sender; 0: as fast as it goes
    double pause_reading_at_fraction = -1;  // the service stops reading for a while
    double pause_seconds = 0;
    bool may_refuse = false;      // started where the far service may be gone
    bool expect_refused = false;  // a probe: connecting must fail
};

std::uint64_t draw_size(std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0, 1);
    double pick = unit(random);
    auto between = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    if (pick < 0.04) return 0;
    if (pick < 0.14) return between(1, 16);
    if (pick < 0.58) return between(17, 64 * 1024);
    if (pick < 0.87) return between(64 * 1024, 1024 * 1024);
    if (pick < 0.985) return between(1024 * 1024, 8 * 1024 * 1024);
    return between(8 * 1024 * 1024, 24 * 1024 * 1024);
}

// ---------------------------------------------------------------- the engine

class Engine;
struct Connection;

enum class EndState { connecting, open, closed };
enum class Closed { not_yet, clean, error, by_fault };

// One socket of the driver: the client end of a connection, or the service end.
struct End {
    bool is_client = true;
    int fd = -1;
    EndState state = EndState::connecting;
    Closed closed = Closed::not_yet;
    int error = 0;
    Connection* connection = nullptr;  // a service end learns it from the header
    std::uint32_t mask = 0;
    bool registered = false;

    // Sending: the header (client end), then the payload.
    std::size_t header_sent = 0;
    unsigned char header[header_size] = {};
    std::uint64_t sent = 0;
    std::uint64_t to_send = 0;
    bool shut = false;
    std::uint64_t budget = 0;  // paced senders: bytes they may send now
    Digest sent_digest;

    // Receiving.
    std::size_t header_got = 0;
    std::uint64_t received = 0;
    bool eof = false;
    bool corrupt = false;
    bool paused = false;
    bool paused_once = false;
    Digest received_digest;
};

struct Connection {
    Plan plan;
    double started = 0;
    std::unique_ptr<End> client;
    End* service = nullptr;  // owned by the engine's service end list
    bool connect_failed = false;
    int connect_error = 0;
    bool idle_over = true;
};

struct Totals {
    std::map<std::string, int> by_kind;
    std::map<std::string, int> by_path;
    int connections = 0;
    int clean_verified = 0;
    int faulted_torn_down = 0;
    int refused_in_window = 0;
    int refused_by_closed_bridge = 0;
    int probes_refused = 0;
    int anonymous_service_ends = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::uint64_t digest_mix = 0;
};

class Engine {
   public:
    Engine() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), scratch_(1 << 18), expected_(1 << 18) {
        if (epoll_ < 0) die("epoll_create1");
    }

    // ---- services
    void add_service(const Address& address) {
        int fd = open_listener(address);
        services_[fd] = address;
        watch_listener(fd);
    }
    // Closes the service listener at `address` (accepted connections stay); the
    // connections still waiting in its queue are taken first.
    void close_service(const std::string& text) {
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->second.text != text) continue;
            accept_all(it->first);
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            ::close(it->first);
            closed_services_.push_back(it->second);
            services_.erase(it);
            return;
        }
        die("no service " + text);
    }
    bool has_service(const std::string& text) const {
        for (const auto& [fd, address] : services_) {
            if (address.text == text) return true;
        }
        return false;
    }
    void reopen_service(const std::string& text) {
        for (auto it = closed_services_.begin(); it != closed_services_.end(); ++it) {
            if (it->text != text) continue;
            Address address = *it;
            closed_services_.erase(it);
            add_service(address);
            return;
        }
        die("no closed service " + text);
    }

    // ---- connections
    Connection& start(Plan plan, const Address& target) {
        auto connection = std::make_unique<Connection>();
        Connection& c = *connection;
        c.plan = plan;
        c.started = now();
        c.client = std::make_unique<End>();
        End& end = *c.client;
        end.is_client = true;
        end.connection = &c;
        end.to_send = plan.up;
        end.budget = plan.pace;
        make_header(plan.id, end.header);
        path_live_[plan.path]++;
        end.fd = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (end.fd < 0) die("socket for a connection: " + std::string(std::strerror(errno)));
        if (plan.pace) {
            // A small receive window keeps a paced stream paced end to end.
            int size = 64 * 1024;
            ::setsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        int status = ::connect(end.fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length);
        if (status != 0 && errno != EINPROGRESS) {
            c.connect_failed = true;
            c.connect_error = errno;
            finish(end, Closed::error, errno);
        } else if (plan.fault == Fault::abort_connecting) {
            finish(end, Closed::by_fault, 0);
        } else {
            if (plan.idle_seconds > 0) {
                c.idle_over = false;
                at(now() + plan.idle_seconds, [this, &c] {
                    c.idle_over = true;
                    if (c.client->state != EndState::closed) rearm(*c.client);
                });
            }
            by_fd_[end.fd] = &end;
            rearm(end);
        }
        connections_.push_back(std::move(connection));
        by_id_[plan.id] = &c;
        return c;
    }

    // ---- time
    void at(double when, std::function<void()> action) { timers_.emplace(when, std::move(action)); }

    // Runs events and timers for `seconds`, or until `done` holds.
    bool run_until(const std::function<bool()>& done, double seconds) {
        double deadline = now() + seconds;
        for (;;) {
            if (done && done()) return true;
            double t = now();
            if (t >= deadline) return done ? done() : true;
            if (on_tick && t >= next_tick_) {
                next_tick_ = t + 0.05;
                on_tick();
            }
            refill_paced(t);
            while (!timers_.empty() && timers_.begin()->first <= t) {
                auto action = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
                action();
            }
            double wait = std::min(deadline - t, 0.05);
            if (!timers_.empty()) wait = std::min(wait, timers_.begin()->first - t);
            int timeout_ms = std::max(0, static_cast<int>(wait * 1000));
            epoll_event events[256];
            int count = ::epoll_wait(epoll_, events, 256, timeout_ms);
            if (count < 0 && errno != EINTR) die("epoll_wait");
            for (int i = 0; i < count; ++i) dispatch(events[i]);
        }
    }
    void run_for(double seconds) { run_until(nullptr, seconds); }

    std::function<void()> on_tick;

    // ---- state
    bool all_closed() const {
        for (const auto& c : connections_) {
            if (c->client->state != EndState::closed) return false;
        }
        for (const auto& end : service_ends_) {
            if (end->state != EndState::closed) return false;
        }
        return true;
    }
    int live_connections(Path path) const { return path_live_.count(path) ? path_live_.at(path) : 0; }
    int open_client_ends() const {
        int open = 0;
        for (const auto& c : connections_) open += c->client->state != EndState::closed;
        return open;
    }
    int open_service_ends() const {
        int open = 0;
        for (const auto& end : service_ends_) open += end->state != EndState::closed;
        return open;
    }
    std::vector<std::unique_ptr<Connection>>& connections() { return connections_; }
    std::vector<std::unique_ptr<End>>& service_ends() { return service_ends_; }
    bool seen_by_service(const Connection& c) const { return c.service != nullptr; }

    // Drops the connections after they have been judged; ends still open (a failed
    // drain) are closed first.
    void forget_finished() {
        for (auto& c : connections_) finish(*c->client, Closed::error, 0);
        for (auto& end : service_ends_) finish(*end, Closed::error, 0);
        connections_.clear();
        by_id_.clear();
        std::vector<std::unique_ptr<End>> open;
        for (auto& end : service_ends_) {
            if (end->state != EndState::closed) open.push_back(std::move(end));
        }
        service_ends_ = std::move(open);
    }

   private:
    void watch_listener(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void accept_all(int listener) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            auto end = std::make_unique<End>();
            end->is_client = false;
            end->fd = fd;
            end->state = EndState::open;
            by_fd_[fd] = end.get();
            rearm(*end);
            service_ends_.push_back(std::move(end));
        }
    }

    void dispatch(const epoll_event& event) {
        int fd = event.data.fd;
        if (services_.count(fd)) {
            accept_all(fd);
            return;
        }
        auto found = by_fd_.find(fd);
        if (found == by_fd_.end()) return;
        End& end = *found->second;
        if (end.state == EndState::connecting) {
            if (!(event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                end.connection->connect_failed = true;
                end.connection->connect_error = error;
                finish(end, Closed::error, error);
                return;
            }
            end.state = EndState::open;
            Fault fault = end.connection->plan.fault;
            if (fault == Fault::instant_close) return finish(end, Closed::by_fault, 0);
            if (fault == Fault::instant_reset) return finish(end, Closed::by_fault, 0, true);
        }
        if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(end);
        if (end.state == EndState::open && (event.events & (EPOLLOUT | EPOLLERR))) on_writable(end);
        if (end.state == EndState::open) progress(end);
    }

    // What this end may send now (header first for the client end).
    bool may_send_payload(const End& end) const {
        const Connection* c = end.connection;
        if (!c) return false;
        if (end.is_client) {
            if (!c->idle_over || end.header_sent < header_size) return false;
            return c->plan.mode != Mode::server_first || end.eof;
        }
        return c->plan.mode != Mode::request_response || end.eof;
    }
    std::uint64_t send_limit(const End& end) const {
        const Plan& plan = end.connection->plan;
        std::uint64_t limit = end.to_send;
        if (end.is_client && plan.fault == Fault::reset_by_client) limit = std::min(limit, plan.fault_at);
        if (!end.is_client && plan.fault == Fault::reset_by_service) limit = std::min(limit, plan.fault_at);
        return limit;
    }
    bool wants_write(const End& end) const {
        if (end.state == EndState::connecting) return true;
        if (end.state != EndState::open || !end.connection) return false;
        if (end.is_client && end.connection->idle_over && end.header_sent < header_size) return true;
        if (!may_send_payload(end) || end.shut) return false;
        if (end.sent >= send_limit(end)) return false;
        return end.connection->plan.pace == 0 || end.budget > 0;
    }
    bool wants_read(const End& end) const { return end.state == EndState::open && !end.eof && !end.paused; }

    void rearm(End& end) {
        if (end.state == EndState::closed) return;
        std::uint32_t mask = 0;
        if (wants_read(end)) mask |= EPOLLIN;
        if (wants_write(end)) mask |= EPOLLOUT;
        if (mask == end.mask && end.mask != 0) return;
        epoll_event event{};
        event.events = mask;
        event.data.fd = end.fd;
        if (end.mask == 0 && !end.registered) {
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, end.fd, &event);
            end.registered = true;
        } else {
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, end.fd, &event);
        }
        end.mask = mask;
    }

    void on_readable(End& end) {
        for (int round = 0; round < 4 && wants_read(end); ++round) {
            if (!end.is_client && !end.connection) {
                ssize_t got = ::recv(end.fd, scratch_.data(), header_size - end.header_got, 0);
                if (got > 0) {
                    std::memcpy(end.header + end.header_got, scratch_.data(), static_cast<std::size_t>(got));
                    end.header_got += static_cast<std::size_t>(got);
                    if (end.header_got == header_size) attach_service_end(end);
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                // Ended before naming itself: an instant connection, or one refused upstream.
                anonymous_ended_ += 1;
                if (end.header_got > 0) {
                    checks.expect(false, format_text("service end got a partial header (%zu bytes)", end.header_got));
                }
                return finish(end, got == 0 ? Closed::clean : Closed::error, got == 0 ? 0 : errno);
            }
            ssize_t got = ::recv(end.fd, scratch_.data(), scratch_.size(), 0);
            if (got > 0) {
                take(end, scratch_.data(), static_cast<std::size_t>(got));
                if (end.state == EndState::closed) return;
                continue;
            }
            if (got == 0) {
                end.eof = true;
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return finish(end, Closed::error, errno);
        }
    }

    void attach_service_end(End& end) {
        std::optional<std::uint64_t> id = read_header(end.header);
        if (!id || !by_id_.count(*id)) {
            checks.expect(false, "service end got a header naming no connection");
            return finish(end, Closed::error, 0);
        }
        Connection& c = *by_id_[*id];
        if (c.service) {
            checks.expect(false, format_text("connection %" PRIu64 " reached the service twice", *id));
            return finish(end, Closed::error, 0);
        }
        c.service = &end;
        end.connection = &c;
        end.to_send = c.plan.down;
        end.budget = c.plan.pace;
    }

    // Received payload: checked against the stream at its offset.
    void take(End& end, const unsigned char* data, std::size_t size) {
        const Plan& plan = end.connection->plan;
        std::uint64_t expected_total = end.is_client ? plan.down : plan.up;
        std::uint64_t seed = stream_seed(plan.id, !end.is_client);
        if (end.received + size > expected_total) {
            end.corrupt = true;
            checks.expect(false, format_text("connection %" PRIu64 " (%s): %s end got %" PRIu64
                                             " bytes, more than the %" PRIu64 " sent",
                                             plan.id, path_name(plan.path), end.is_client ? "client" : "service",
                                             end.received + size, expected_total));
            return finish(end, Closed::error, 0);
        }
        fill_pattern(seed, end.received, expected_.data(), size);
        if (std::memcmp(expected_.data(), data, size) != 0) {
            std::size_t at = 0;
            while (at < size && expected_[at] == data[at]) ++at;
            end.corrupt = true;
            checks.expect(
                false,
                format_text("connection %" PRIu64 " (%s): wrong byte at offset %" PRIu64 " towards the %s end", plan.id,
                            path_name(plan.path), end.received + at, end.is_client ? "client" : "service"));
            return finish(end, Closed::error, 0);
        }
        end.received_digest.update(data, size);
        end.received += size;
        bytes_moved_ += size;
    }

    void on_writable(End& end) {
        if (end.is_client && end.header_sent < header_size) {
            if (!end.connection->idle_over) return;
            ssize_t sent = ::send(end.fd, end.header + end.header_sent, header_size - end.header_sent, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return finish(end, Closed::error, errno);
            }
            end.header_sent += static_cast<std::size_t>(sent);
            if (end.header_sent < header_size) return;
        }
        const Plan& plan = end.connection->plan;
        std::uint64_t seed = stream_seed(plan.id, end.is_client);
        for (int round = 0; round < 4 && wants_write(end); ++round) {
            std::uint64_t room = send_limit(end) - end.sent;
            if (plan.pace) room = std::min(room, end.budget);
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(room, scratch_.size()));
            fill_pattern(seed, end.sent, scratch_.data(), size);
            ssize_t sent = ::send(end.fd, scratch_.data(), size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return finish(end, Closed::error, errno);
            }
            end.sent_digest.update(scratch_.data(), static_cast<std::size_t>(sent));
            end.sent += static_cast<std::uint64_t>(sent);
            if (plan.pace) end.budget -= static_cast<std::uint64_t>(sent);
        }
    }

    // After any event: half-close when done sending, fire faults, close when done.
    void progress(End& end) {
        if (end.state != EndState::open) return;
        Connection* c = end.connection;
        if (!c) return rearm(end);
        const Plan& plan = c->plan;
        if (end.is_client) {
            bool named = end.header_sent == header_size;
            if (named && plan.fault == Fault::reset_by_client && end.sent >= plan.fault_at) {
                return finish(end, Closed::by_fault, 0, true);
            }
            if (named && plan.fault == Fault::vanish_client && end.received >= plan.fault_at) {
                return finish(end, Closed::by_fault, 0);
            }
        } else {
            if (plan.fault == Fault::reset_by_service && end.sent >= plan.fault_at)
                return finish(end, Closed::by_fault, 0, true);
            if (plan.fault == Fault::vanish_service && end.received >= plan.fault_at)
                return finish(end, Closed::by_fault, 0);
            if (plan.pause_reading_at_fraction >= 0 && !end.paused_once &&
                static_cast<double>(end.received) >= plan.pause_reading_at_fraction * static_cast<double>(plan.up)) {
                end.paused = true;
                end.paused_once = true;
                End* paused = &end;
                at(now() + plan.pause_seconds, [this, paused] {
                    paused->paused = false;
                    if (paused->state == EndState::open) {
                        rearm(*paused);
                        progress(*paused);
                    }
                });
            }
        }
        bool header_done = !end.is_client || end.header_sent == header_size;
        if (header_done && may_send_payload(end) && !end.shut && end.sent >= end.to_send) {
            ::shutdown(end.fd, SHUT_WR);
            end.shut = true;
        }
        if (end.is_client && plan.fault == Fault::reset_by_client_after_close && end.shut &&
            (end.received >= plan.fault_at || end.eof)) {
            return finish(end, Closed::by_fault, 0, true);
        }
        if (end.shut && end.eof) return finish(end, Closed::clean, 0);
        rearm(end);
    }

    void finish(End& end, Closed how, int error, bool reset = false) {
        if (end.state == EndState::closed) return;
        if (end.is_client && end.connection) path_live_[end.connection->plan.path]--;
        if (end.fd >= 0) {
            if (end.registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, end.fd, nullptr);
            by_fd_.erase(end.fd);
            if (reset) {
                reset_close(end.fd);
            } else {
                ::close(end.fd);
            }
        }
        end.fd = -1;
        end.state = EndState::closed;
        end.closed = how;
        end.error = error;
    }

    void refill_paced(double t) {
        if (t < next_refill_) return;
        next_refill_ = t + 0.1;
        for (auto& c : connections_) {
            if (!c->plan.pace) continue;
            for (End* end : {c->client.get(), c->service}) {
                if (!end || end->state != EndState::open) continue;
                end->budget = c->plan.pace;
                rearm(*end);
            }
        }
    }

   public:
    static std::uint64_t stream_seed(std::uint64_t id, bool upstream) { return splitmix(id * 2 + (upstream ? 1 : 0)); }
    std::uint64_t bytes_moved() const { return bytes_moved_; }
    int anonymous_ended() const { return anonymous_ended_; }

   private:
    int epoll_;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> expected_;
    std::map<int, Address> services_;
    std::vector<Address> closed_services_;
    std::map<int, End*> by_fd_;
    std::map<std::uint64_t, Connection*> by_id_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<End>> service_ends_;
    std::multimap<double, std::function<void()>> timers_;
    std::map<Path, int> path_live_;
    double next_tick_ = 0;
    double next_refill_ = 0;
    std::uint64_t bytes_moved_ = 0;
    int anonymous_ended_ = 0;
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

pid_t spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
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

bool still_running(Program& program) {
    if (program.exited) return false;
    int status = 0;
    pid_t done = ::waitpid(program.pid, &status, WNOHANG);
    if (done == program.pid) {
        program.exited = true;
        program.exit_status = status;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the soak

struct Config {
    std::string server_binary;
    std::string client_binary;
    std::string work_dir;
    std::uint64_t seed = 1;
    double round_seconds = 30;
    int extra_rounds = 0;
    int concurrency = 320;  // live connections per program, at most
    int holds = 160;        // long-lived connections per program in every loaded round
    int launch_rate = 80;   // new connections per second per program, at most
};

constexpr int port_bridged = 18080;   // 127.0.0.1 only: bridged on [::1]
constexpr int port_wildcard = 18081;  // 0.0.0.0: bridged on [::]
constexpr int port_ignored = 18082;   // its bridge cannot open
constexpr int port_client = 18090;    // tarvexclient listens here
constexpr int port_remote = 18091;    // the IPv6 service it forwards to
constexpr const char* remote_name = "soakpeer";
constexpr const char* outside_address = "fd00::1";

struct RoundFacts {
    std::string name;
    ProcessFacts server;
    ProcessFacts client;
    int connections = 0;
};

class Soak {
   public:
    explicit Soak(Config config) : config_(std::move(config)), random_(config_.seed) {}

    int run() {
        say("seed %" PRIu64 ", %.0f s rounds, %d live connections and %d/s per program", config_.seed,
            config_.round_seconds, config_.concurrency, config_.launch_rate);
        start_services_and_programs();
        check_reachability("start");
        warm_up();
        baseline_server_ = facts_of(server_.pid);
        baseline_client_ = facts_of(client_.pid);
        baseline_bridges_ = open_bridges();
        say("baseline: server %d fds, %ld KiB; client %d fds, %ld KiB", baseline_server_.fds, baseline_server_.rss_kib,
            baseline_client_.fds, baseline_client_.rss_kib);

        round_one();
        restart_across_scans_and_exhaust();
        round_two();
        wait_for_bridge_back();
        for (int extra = 0; extra <= config_.extra_rounds; ++extra) round_three(extra);
        final_checks();
        stop_programs();
        report();
        return checks.failed == 0 ? 0 : 1;
    }

   private:
    // ---- set-up
    void start_services_and_programs() {
        bridged_ = make_address("127.0.0.1", port_bridged);
        engine_.add_service(bridged_);
        engine_.add_service(make_address("0.0.0.0", port_wildcard));
        engine_.add_service(make_address("127.0.0.1", port_ignored));
        engine_.add_service(make_address("::1", port_remote));
        // Holds [::1]:Q without listening: invisible to the listener scan, but the bridge
        // cannot bind there.
        ignored_holder_ = open_listener(make_address("::1", port_ignored), false);
        // The client's own listener is IPv4-only too; an IPv6 listener on its port keeps the
        // server from bridging it, so the server's descriptors do not depend on scan timing.
        client_port_holder_ = open_listener(make_address("::1", port_client));

        via_server_ = make_address("::1", port_bridged);
        via_wildcard_ = make_address("::1", port_wildcard);
        via_outside_wildcard_ = make_address(outside_address, port_wildcard);
        via_outside_bridged_ = make_address(outside_address, port_bridged);
        via_ignored_ = make_address("::1", port_ignored);
        via_client_ = make_address("127.0.0.1", port_client);

        server_.name = "tarvexserver";
        server_.dir = config_.work_dir + "/server";
        server_.pid = spawn(config_.server_binary, {}, server_.dir);
        server_.log = std::make_unique<LogWatch>(server_.dir + "/tarvexserver.log");
        client_.name = "tarvexclient";
        client_.dir = config_.work_dir + "/client";
        std::string argument = std::to_string(port_client) + ":" + remote_name + ":" + std::to_string(port_remote);
        client_.pid = spawn(config_.client_binary, {argument}, client_.dir);
        client_.log = std::make_unique<LogWatch>(client_.dir + "/tarvexclient.log");
        say("started tarvexserver (pid %d) and tarvexclient %s (pid %d)", server_.pid, argument.c_str(), client_.pid);

        engine_.on_tick = [this] { tick(); };
        std::string found = "INFO: found new ipv4-only port " + std::to_string(port_bridged);
        // The first scan comes at the first pass (the host has been up longer than the 1 s
        // scan period).
        bool bridged = engine_.run_until([&] { return server_.log->count(found) > 0; }, 15);
        if (!bridged) die("the server never bridged port " + std::to_string(port_bridged));
        std::string ignored =
            "ERROR: bind/listen exception - adding port " + std::to_string(port_ignored) + " to ignore list";
        engine_.run_until([&] { return server_.log->count(ignored) > 0; }, 5);
        checks.expect(server_.log->count(ignored) == 1, "a bridge that cannot bind puts its port on the ignore list");
        checks.expect(server_.log->trace_of(ignored).find("bind") != std::string::npos,
                      "the ignore-list record carries the bind failure");
        std::string started =
            "INFO: " + std::to_string(port_client) + " " + remote_name + " " + std::to_string(port_remote);
        bool client_up = engine_.run_until([&] { return client_.log->count(started) > 0; }, 10);
        if (!client_up) die("the client did not start");
    }

    // ---- plans
    Plan draw_plan(Path path) {
        Plan plan;
        plan.id = next_id_++;
        plan.path = path;
        plan.up = draw_size(random_);
        plan.down = draw_size(random_);
        std::uniform_real_distribution<double> unit(0, 1);
        auto below = [&](std::uint64_t limit) {
            return limit == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, limit - 1)(random_);
        };
        Mode modes[] = {Mode::duplex, Mode::request_response, Mode::server_first};
        plan.mode = modes[std::uniform_int_distribution<int>(0, 2)(random_)];
        double pick = unit(random_) * 100;
        if (pick < 20) {
            plan.mode = Mode::duplex;
        } else if (pick < 30) {
            plan.mode = Mode::request_response;
        } else if (pick < 35) {
            plan.mode = Mode::server_first;
        } else if (pick < 65) {
            // Long-lived trickles: they keep hundreds of pairs open at once.
            plan.up = std::min<std::uint64_t>(plan.up, 400 * 1024);
            plan.down = std::min<std::uint64_t>(plan.down, 400 * 1024);
            // A few seconds each: at most 50 ticks of 100 ms.
            plan.pace = std::max<std::uint64_t>(2048 * std::uniform_int_distribution<std::uint64_t>(1, 8)(random_),
                                                std::max(plan.up, plan.down) / 50 + 1);
        } else if (pick < 68) {
            plan.up = std::max<std::uint64_t>(plan.up, 256 * 1024);
            plan.pause_reading_at_fraction = 0.2 + 0.6 * unit(random_);
            plan.pause_seconds = 1 + 2 * unit(random_);
        } else if (pick < 72) {
            plan.idle_seconds = 1 + 3 * unit(random_);
        } else if (pick < 78) {
            plan.fault = Fault::reset_by_client;
            plan.up = std::max<std::uint64_t>(plan.up, 1);
            plan.fault_at = below(plan.up);
        } else if (pick < 81) {
            plan.fault = Fault::reset_by_client_after_close;
            plan.fault_at = below(plan.down + 1);
        } else if (pick < 87) {
            plan.fault = Fault::reset_by_service;
            plan.down = std::max<std::uint64_t>(plan.down, 1);
            plan.fault_at = below(plan.down);
        } else if (pick < 91) {
            plan.fault = Fault::vanish_client;
            plan.down = std::max<std::uint64_t>(plan.down, 1);
            plan.fault_at = below(plan.down);
        } else if (pick < 94) {
            plan.fault = Fault::vanish_service;
            plan.up = std::max<std::uint64_t>(plan.up, 1);
            plan.fault_at = below(plan.up);
        } else if (pick < 97) {
            plan.fault = Fault::instant_close;
        } else if (pick < 99) {
            plan.fault = Fault::instant_reset;
        } else {
            plan.fault = Fault::abort_connecting;
        }
        if (through_server(path) && refuse_window_) plan.may_refuse = true;
        return plan;
    }
    Plan clean_plan(Path path, std::uint64_t up, std::uint64_t down, std::uint64_t pace = 0) {
        Plan plan;
        plan.id = next_id_++;
        plan.path = path;
        plan.up = up;
        plan.down = down;
        plan.pace = pace;
        return plan;
    }
    const Address& target_of(Path path) const {
        switch (path) {
            case Path::server: return via_server_;
            case Path::wildcard: return via_wildcard_;
            case Path::outside: return via_outside_wildcard_;
            case Path::client: return via_client_;
        }
        return via_server_;
    }
    Connection& launch(const Plan& plan) { return engine_.start(plan, target_of(plan.path)); }
    Connection& probe_refused(const Address& target) {
        Plan plan = clean_plan(Path::server, 1, 1);
        plan.expect_refused = true;
        return engine_.start(plan, target);
    }

    // ---- the load: keeps `concurrency` live connections per program, at most `launch_rate` new per second
    void tick() {
        for (Program* program : {&server_, &client_}) {
            if (!still_running(*program)) {
                checks.expect(false, program->name + " ended during the soak (status " +
                                         std::to_string(program->exit_status) + ")");
                die(program->name + " ended; its log is in " + program->dir);
            }
        }
        server_.log->poll();
        client_.log->poll();
        int server_live = engine_.live_connections(Path::server) + engine_.live_connections(Path::wildcard);
        peak_server_live_ = std::max(peak_server_live_, server_live);
        peak_client_live_ = std::max(peak_client_live_, engine_.live_connections(Path::client));
        if (!load_running_ || now() < launch_pause_until_) return;
        int per_tick = std::max(1, config_.launch_rate / 20);
        for (auto& [path, waiting] : holds_waiting_) {
            int now_launch = std::min(waiting, per_tick);
            for (int i = 0; i < now_launch; ++i) launch(hold_plan(path));
            waiting -= now_launch;
            if (now_launch > 0) return;  // the backlog is the holds' this tick
        }
        if (load_server_) {
            int room =
                config_.concurrency - engine_.live_connections(Path::server) - engine_.live_connections(Path::wildcard);
            for (int i = 0; i < std::min(room, per_tick); ++i) {
                launch(draw_plan(i % 10 == 9 ? Path::wildcard : Path::server));
            }
        }
        if (load_client_) {
            int room = config_.concurrency - engine_.live_connections(Path::client);
            for (int i = 0; i < std::min(room, per_tick); ++i) launch(draw_plan(Path::client));
        }
    }
    // A trickle that lives for most of the round: many of them at once keep hundreds of
    // pairs open in each program while the rest of the load comes and goes.
    Plan hold_plan(Path path) {
        double lifetime = std::max(5.0, hold_seconds_);
        std::uint64_t pace = 1024;
        std::uint64_t size = static_cast<std::uint64_t>(lifetime * 10) * pace;
        return clean_plan(path, size, size, pace);
    }

    void run_load(bool server, bool client, double seconds, const std::function<void(double)>& events = nullptr) {
        load_server_ = server;
        load_client_ = client;
        hold_seconds_ = seconds * 0.6;
        holds_waiting_.clear();
        if (server) holds_waiting_[Path::server] = config_.holds;
        if (client) holds_waiting_[Path::client] = config_.holds;
        load_running_ = true;
        double begin = now();
        double end = begin + seconds;
        while (now() < end) {
            engine_.run_for(std::min(0.25, end - now()));
            if (events) events(now() - begin);
        }
        load_running_ = false;
    }

    // Runs until every connection has ended on both sides; then judges them all.
    void drain_and_judge(const std::string& round, double seconds) {
        bool drained = engine_.run_until([this] { return engine_.all_closed(); }, seconds);
        if (!drained) {
            int shown = 0;
            for (auto& c : engine_.connections()) {
                End& ce = *c->client;
                bool open = ce.state != EndState::closed || (c->service && c->service->state != EndState::closed);
                if (!open || shown++ >= 20) continue;
                say("  still open: connection %" PRIu64 " %s %s mode %d pace %" PRIu64 " up %" PRIu64 " down %" PRIu64
                    ": client %s sent %" PRIu64 " got %" PRIu64 "%s; service %s",
                    c->plan.id, path_name(c->plan.path), fault_name(c->plan.fault), static_cast<int>(c->plan.mode),
                    c->plan.pace, c->plan.up, c->plan.down, ce.state == EndState::closed ? "closed" : "open", ce.sent,
                    ce.received, ce.eof ? " eof" : "",
                    !c->service
                        ? "none"
                        : format_text("%s sent %" PRIu64 " got %" PRIu64 "%s budget %" PRIu64 " mask %u shut %d",
                                      c->service->state == EndState::closed ? "closed" : "open", c->service->sent,
                                      c->service->received, c->service->eof ? " eof" : "", c->service->budget,
                                      c->service->mask, c->service->shut ? 1 : 0)
                              .c_str());
            }
            checks.expect(false,
                          format_text("%s: %d client ends and %d service ends still open %.0f s after the load",
                                      round.c_str(), engine_.open_client_ends(), engine_.open_service_ends(), seconds));
        }
        int before = totals_.connections;
        for (auto& c : engine_.connections()) judge(*c);
        totals_.anonymous_service_ends = engine_.anonymous_ended();
        int judged = totals_.connections - before;
        engine_.forget_finished();
        say("%s: %d connections judged, %d checks failed so far, %s verified in all", round.c_str(), judged,
            checks.failed, mib(totals_.bytes_up + totals_.bytes_down).c_str());
        last_round_connections_ = judged;
    }

    void judge(Connection& c) {
        const Plan& plan = c.plan;
        End& client_end = *c.client;
        End* service_end = c.service;
        std::string name = format_text("connection %" PRIu64 " (%s, %s, up %" PRIu64 " down %" PRIu64 ")", plan.id,
                                       path_name(plan.path), fault_name(plan.fault), plan.up, plan.down);
        ++totals_.connections;
        ++totals_.by_path[path_name(plan.path)];
        if (plan.expect_refused) {
            ++totals_.by_kind["probe: must be refused"];
            if (checks.expect(c.connect_failed && c.connect_error == ECONNREFUSED,
                              name + ": connecting should have been refused, got " +
                                  (c.connect_failed ? std::strerror(c.connect_error) : "a connection"))) {
                ++totals_.probes_refused;
            }
            return;
        }
        ++totals_.by_kind[fault_name(plan.fault)];
        if (c.connect_failed && plan.may_refuse && (c.connect_error == ECONNREFUSED || c.connect_error == ECONNRESET)) {
            // The server closes the bridge of a stopped service within a second, at once after
            // a refused connect: then the connect is refused, or reset in the closing backlog.
            ++totals_.refused_by_closed_bridge;
            return;
        }
        if (c.connect_failed && plan.fault != Fault::abort_connecting) {
            checks.expect(false, name + ": connect failed: " + std::strerror(c.connect_error));
            return;
        }
        if (client_end.state != EndState::closed || (service_end && service_end->state != EndState::closed)) {
            return;  // reported by the drain
        }
        if (client_end.corrupt || (service_end && service_end->corrupt)) return;  // reported when it came
        if (is_instant(plan.fault)) {
            ++totals_.faulted_torn_down;
            return;
        }
        if (!service_end) {
            if (faulted_by_client(plan.fault) && client_end.received == 0) {
                ++totals_.faulted_torn_down;  // reset before the relay had passed its header on
                return;
            }
            if (plan.may_refuse && client_end.received == 0) {
                ++totals_.refused_in_window;
                return;
            }
            checks.expect(false, name + ": never reached its service; the client end got " +
                                     std::to_string(client_end.received) + " bytes" +
                                     (client_end.error ? std::string(", ") + std::strerror(client_end.error) : ""));
            return;
        }
        totals_.bytes_up += service_end->received;
        totals_.bytes_down += client_end.received;
        if (plan.fault == Fault::none) {
            bool complete = client_end.sent == plan.up && service_end->received == plan.up &&
                            service_end->sent == plan.down && client_end.received == plan.down;
            bool digests = client_end.sent_digest.value() == service_end->received_digest.value() &&
                           service_end->sent_digest.value() == client_end.received_digest.value();
            bool clean = client_end.closed == Closed::clean && service_end->closed == Closed::clean;
            if (checks.expect(
                    complete && digests && clean,
                    name + format_text(
                               ": up %" PRIu64 "/%" PRIu64 " down %" PRIu64 "/%" PRIu64
                               ", digests %s, client end %s%s, service end %s%s",
                               service_end->received, plan.up, client_end.received, plan.down,
                               digests ? "match" : "DIFFER", client_end.closed == Closed::clean ? "clean" : "failed",
                               client_end.error ? (std::string(" ") + std::strerror(client_end.error)).c_str() : "",
                               service_end->closed == Closed::clean ? "clean" : "failed",
                               service_end->error ? (std::string(" ") + std::strerror(service_end->error)).c_str()
                                                  : ""))) {
                ++totals_.clean_verified;
                totals_.digest_mix ^=
                    splitmix(client_end.received_digest.value() ^ (service_end->received_digest.value() << 1));
            }
        } else {
            // Torn down: both ends ended; what arrived was a checked prefix of what was sent.
            checks.expect(service_end->received <= client_end.sent && client_end.received <= service_end->sent,
                          name + ": more arrived than was sent");
            ++totals_.faulted_torn_down;
        }
    }

    // ---- phases
    void warm_up() {
        for (int i = 0; i < 10; ++i) {
            launch(clean_plan(Path::server, 1000 + static_cast<std::uint64_t>(i), 5000));
            launch(clean_plan(Path::client, 1000 + static_cast<std::uint64_t>(i), 5000));
        }
        drain_and_judge("warm-up", 20);
    }

    void check_reachability(const std::string& when) {
        // A service bound to 127.0.0.1 is bridged on ::1 only: not from another address of the host.
        probe_refused(via_outside_bridged_);
        // One on 0.0.0.0 is bridged on [::], reachable from any address.
        launch(clean_plan(Path::outside, 20000, 30000));
        drain_and_judge("reachability at " + when, 15);
    }

    void round_one() {
        double seconds = config_.round_seconds;
        say("round 1: both programs, %.0f s of load with a service restart, a reset storm and an idle flood", seconds);
        double restart_at = seconds * 0.3;
        double storm_at = seconds * 0.5;
        double flood_at = seconds * 0.65;
        bool restarted = false, stormed = false, flooded = false;
        run_load(true, true, seconds, [&](double elapsed) {
            if (!restarted && elapsed >= restart_at) {
                restarted = true;
                quick_restart();
            }
            if (!stormed && elapsed >= storm_at) {
                stormed = true;
                storm();
            }
            if (!flooded && elapsed >= flood_at) {
                flooded = true;
                flood();
            }
        });
        drain_and_judge("round 1", 40);
        measure("round 1");
    }

    // The IPv4 service behind the bridge goes away for half a second while the load runs:
    // connections the server accepts meanwhile cannot reach it and are turned away.
    void quick_restart() {
        refuse_window_ = true;
        for (auto& c : engine_.connections()) {
            if (through_server(c->plan.path) && !c->service && c->client->state != EndState::closed)
                c->plan.may_refuse = true;
        }
        int failed_before = server_.log->count("ERROR: failed to connect to local ipv4 socket");
        engine_.close_service(bridged_.text);
        engine_.run_for(0.5);
        engine_.reopen_service(bridged_.text);
        // A bridge closed meanwhile comes back at a scan within about a second.
        engine_.run_for(2.5);
        refuse_window_ = false;
        engine_.run_for(0.5);
        int turned_away = server_.log->count("ERROR: failed to connect to local ipv4 socket") - failed_before;
        say("  service %s restarted; the server turned away %d connections meanwhile", bridged_.text.c_str(),
            turned_away);
        faults_["service restarted within a scan"]++;
        refusals_logged_ += turned_away;
    }

    // Connections reset by their peer before either program accepts them, in waves that
    // fit the listeners' backlog of 10 (a burst beyond it is the network stack's to turn
    // away, not the program's); the load pauses meanwhile.
    void storm() {
        for (int wave = 0; wave < 10; ++wave) {
            launch_pause_until_ = now() + 0.3;
            for (int i = 0; i < 10; ++i) {
                for (Path path : {Path::server, Path::client}) {
                    Plan plan = clean_plan(path, 0, 0);
                    plan.fault = Fault::instant_reset;
                    plan.may_refuse = through_server(path) && refuse_window_;
                    launch(plan);
                }
            }
            engine_.run_for(0.1);
        }
        faults_["reset-before-accept storms (100 each)"] += 2;
        say("  storm: 100 connections reset before accept through each program");
    }

    // Connections that connect and stay silent, as many at once as the listeners' backlog
    // holds; the programs must accept them all and go on serving the rest meanwhile.
    void flood() {
        launch_pause_until_ = now() + 0.5;
        for (int i = 0; i < 10; ++i) {
            for (Path path : {Path::server, Path::client}) {
                Plan plan = clean_plan(path, 4096, 4096);
                plan.idle_seconds = 3;
                launch(plan);
            }
        }
        faults_["idle floods (10 each, the backlog)"] += 2;
        say("  flood: 10 silent connections at once through each program");
    }

    struct Exhaustion {
        int accept_failures = 0;
        int scan_failures = 0;
        int records = 0;
        double cpu = 0;
        double window = 0;
    };

    // Lowers the soft descriptor limit of `program` to what it has open, so accept fails
    // with EMFILE, for `window` seconds, and runs `while_exhausted` (when given) once the
    // limit is down; checks that the pairs it has go on, that it neither spins nor floods
    // its log, and that the connections that waited are served once the limit is back.
    Exhaustion exhaust(Program& program, Path path, double window, const std::function<void()>& while_exhausted = {}) {
        std::vector<Connection*> keepers;
        for (int i = 0; i < 3; ++i) keepers.push_back(&launch(clean_plan(path, 400 * 1024, 400 * 1024, 2048)));
        bool flowing = engine_.run_until(
            [&] {
                for (Connection* keeper : keepers) {
                    if (!keeper->service || keeper->service->received == 0 || keeper->client->received == 0)
                        return false;
                }
                return true;
            },
            10);
        checks.expect(flowing, program.name + ": the pairs kept through descriptor exhaustion started");

        rlimit old{};
        ::prlimit(program.pid, RLIMIT_NOFILE, nullptr, &old);
        ProcessFacts before = facts_of(program.pid);
        rlimit lowered{static_cast<rlim_t>(before.lowest_free_fd), old.rlim_max};
        if (::prlimit(program.pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
            die("prlimit: " + std::string(std::strerror(errno)));
        double begin = now();
        if (while_exhausted) while_exhausted();
        std::uint64_t kept_before = 0;
        for (Connection* keeper : keepers) kept_before += keeper->client->received + keeper->service->received;

        std::vector<Connection*> waiting;
        for (int i = 0; i < 6; ++i) waiting.push_back(&launch(clean_plan(path, 3000, 70000)));
        engine_.run_until(nullptr, begin + window - now());

        ProcessFacts during = facts_of(program.pid);
        Exhaustion result;
        result.window = now() - begin;
        result.cpu = during.cpu_seconds - before.cpu_seconds;
        std::string accept_failure =
            path == Path::client ? "ERROR: accept exception" : "ERROR: accept exception on port";
        result.accept_failures = program.log->count(accept_failure, begin);
        result.scan_failures = program.log->count("ERROR: scan exception", begin);
        result.records = program.log->total(begin);
        std::uint64_t kept_after = 0;
        for (Connection* keeper : keepers) kept_after += keeper->client->received + keeper->service->received;
        int served_while_exhausted = 0;
        for (Connection* c : waiting) served_while_exhausted += c->service != nullptr;

        ::prlimit(program.pid, RLIMIT_NOFILE, &old, nullptr);
        say("  %s: soft limit %d for %.1f s: %d accept failures, %d scan failures, %d log records, %.2f s CPU",
            program.name.c_str(), before.lowest_free_fd, result.window, result.accept_failures, result.scan_failures,
            result.records, result.cpu);
        checks.expect(result.accept_failures >= 1, program.name + ": accept met the descriptor limit");
        checks.expect(served_while_exhausted == 0,
                      program.name + ": no connection was served while out of descriptors");
        checks.expect(kept_after > kept_before, program.name + ": its pairs went on while out of descriptors");
        checks.expect(result.cpu < 0.25 * result.window,
                      program.name + format_text(": no spinning while out of descriptors (%.2f s CPU in %.1f s)",
                                                 result.cpu, result.window));
        checks.expect(result.records <= 3 * static_cast<int>(result.window + 1) + 4,
                      program.name + format_text(": no log flood while out of descriptors (%d records in %.1f s)",
                                                 result.records, result.window));
        bool served = engine_.run_until(
            [&] {
                for (Connection* c : waiting) {
                    if (!c->service || c->client->state != EndState::closed) return false;
                }
                return true;
            },
            15);
        checks.expect(served, program.name + ": the connections that waited were served once descriptors were back");
        faults_["descriptor exhaustion windows"]++;
        return result;
    }

    // The service behind the bridge stops while the server is out of descriptors, so the
    // scans of that time (one a second) fail and cannot see it go; the first scan after
    // the limit comes back finds the bridge stale and closes it, and the pair that was
    // relaying through it goes on. The service comes back after round 2.
    void restart_across_scans_and_exhaust() {
        say("service %s stops while the server is out of descriptors", bridged_.text.c_str());
        long_lived_ = &launch(clean_plan(Path::server, 1200 * 1024, 1200 * 1024, 4096));
        engine_.run_until([this] { return long_lived_->service != nullptr; }, 10);
        checks.expect(long_lived_->service != nullptr, "the long-lived pair through the bridge started");
        Exhaustion server = exhaust(server_, Path::wildcard, 6, [this] {
            engine_.close_service(bridged_.text);
            faults_["service stopped across scans"]++;
        });
        checks.expect(server.scan_failures >= 1, "tarvexserver: the scan met the descriptor limit and was survived");
        scan_failures_ = server.scan_failures;
        accept_failures_server_ = server.accept_failures;
        exhaustion_cpu_server_ = server.cpu;

        std::string stale = "INFO: detected stale ipv6-only port " + std::to_string(port_bridged);
        bool went_stale = engine_.run_until([&] { return server_.log->count(stale) > 0; }, 10);
        checks.expect(went_stale, "the bridge of the stopped service went stale at the scan after the limit came back");
        bridge_founds_ = server_.log->count("INFO: found new ipv4-only port " + std::to_string(port_bridged));
        Connection& gone = probe_refused(via_server_);
        engine_.run_until([&] { return gone.client->state == EndState::closed; }, 5);
        say("  bridge closed as stale; the service stays away through round 2");

        Exhaustion client = exhaust(client_, Path::client, 5);
        accept_failures_client_ = client.accept_failures;
        exhaustion_cpu_client_ = client.cpu;
    }

    void round_two() {
        ::close(ignored_holder_);  // the port stays on the ignore list while it stays IPv4-only
        double load = config_.round_seconds;
        say("round 2: the client only, %.0f s, while the bridge is gone", load);
        run_load(false, true, load);
        drain_and_judge("round 2", 40);
        long_lived_ = nullptr;  // judged with the round
        measure("round 2");
    }

    void wait_for_bridge_back() {
        std::string found = "INFO: found new ipv4-only port " + std::to_string(port_bridged);
        checks.expect(server_.log->count(found) == bridge_founds_, "the bridge stayed away while its service did");
        engine_.reopen_service(bridged_.text);
        bool back = engine_.run_until([&] { return server_.log->count(found) > bridge_founds_; }, 5);
        checks.expect(back, "the bridge came back at the scan after the service did");
        launch(clean_plan(Path::server, 77777, 88888));
        drain_and_judge("bridge back", 15);
    }

    void round_three(int extra) {
        std::string name = extra == 0 ? "round 3" : "round " + std::to_string(3 + extra);
        say("%s: both programs, %.0f s, with a reset storm and an idle flood", name.c_str(), config_.round_seconds);
        bool stormed = false, flooded = false;
        run_load(true, true, config_.round_seconds, [&](double elapsed) {
            if (!stormed && elapsed >= config_.round_seconds * 0.4) {
                stormed = true;
                storm();
            }
            if (!flooded && elapsed >= config_.round_seconds * 0.6) {
                flooded = true;
                flood();
            }
        });
        drain_and_judge(name, 40);
        measure(name);
    }

    // After a drained round: every socket and file back to the baseline, and no pipes but
    // the few the relay keeps idle for its next chunks.
    static constexpr int idle_pipe_descriptors = 16;

    void measure(const std::string& round) {
        int bridge_delta = open_bridges() - baseline_bridges_;
        RoundFacts facts;
        facts.name = round;
        auto settled = [&](const ProcessFacts& f, const ProcessFacts& baseline, int delta) {
            return f.fds - f.pipes == baseline.fds - baseline.pipes + delta && f.pipes <= idle_pipe_descriptors;
        };
        // Pairs close in the pass after their last bytes; give the programs a moment.
        engine_.run_until(
            [&] {
                facts.server = facts_of(server_.pid);
                facts.client = facts_of(client_.pid);
                return settled(facts.server, baseline_server_, bridge_delta) &&
                       settled(facts.client, baseline_client_, 0);
            },
            5);
        facts.connections = last_round_connections_;
        for (Program* program : {&server_, &client_}) {
            bool is_server = program == &server_;
            const ProcessFacts& f = is_server ? facts.server : facts.client;
            const ProcessFacts& baseline = is_server ? baseline_server_ : baseline_client_;
            int delta = is_server ? bridge_delta : 0;
            bool ok =
                checks.expect(settled(f, baseline, delta),
                              format_text("%s: %s holds %d descriptors, %d of them pipes; expected %d besides pipes, "
                                          "at most %d pipe ends",
                                          round.c_str(), program->name.c_str(), f.fds, f.pipes,
                                          baseline.fds - baseline.pipes + delta, idle_pipe_descriptors));
            if (!ok) show_sockets(*program);
        }
        rounds_.push_back(facts);
        say("  %s: server %d fds (%d pipe ends) %ld KiB, client %d fds (%d pipe ends) %ld KiB", round.c_str(),
            facts.server.fds, facts.server.pipes, facts.server.rss_kib, facts.client.fds, facts.client.pipes,
            facts.client.rss_kib);
    }

    // The bridge listeners the server has open, by its own records.
    int open_bridges() {
        return server_.log->count("INFO: found new ipv4-only port") -
               server_.log->count("ERROR: bind/listen exception") -
               server_.log->count("INFO: detected stale ipv6-only port");
    }

    // The TCP sockets a program still holds, for a failure report.
    void show_sockets(const Program& program) {
        std::string command = "ss -tanpoi 2>/dev/null | grep -A1 'pid=" + std::to_string(program.pid) +
                              ",' | head -60; ls -l /proc/" + std::to_string(program.pid) + "/fd | tail -n +2";
        say("  sockets of %s:", program.name.c_str());
        std::fflush(stdout);
        if (std::system(command.c_str()) != 0) say("  (ss found none)");
    }

    void final_checks() {
        check_reachability("end");
        probe_refused(via_ignored_);
        drain_and_judge("ignore list at end", 10);
        std::string ignored =
            "ERROR: bind/listen exception - adding port " + std::to_string(port_ignored) + " to ignore list";
        checks.expect(server_.log->count(ignored) == 1,
                      "the ignored port was not tried again while it stayed IPv4-only");
        // Memory does not grow from round to round: the last loaded round against the first.
        auto loaded = [](const RoundFacts& r) { return r.name != "round 2"; };
        const RoundFacts* first = nullptr;
        const RoundFacts* last = nullptr;
        for (const RoundFacts& r : rounds_) {
            if (!loaded(r)) continue;
            if (!first) first = &r;
            last = &r;
        }
        if (first && last && first != last) {
            for (auto [name, a, b] : {std::tuple{"tarvexserver", first->server.rss_kib, last->server.rss_kib},
                                      std::tuple{"tarvexclient", first->client.rss_kib, last->client.rss_kib}}) {
                long allowed = a + std::max(2048L, a / 8);
                checks.expect(b <= allowed, format_text("%s: VmRSS grew from %ld KiB after %s to %ld KiB after %s",
                                                        name, a, first->name.c_str(), b, last->name.c_str()));
            }
        }
        checks.expect(totals_.refused_in_window <= refusals_logged_,
                      "every connection turned away during the restart was logged by the server");
        for (Program* program : {&server_, &client_}) {
            checks.expect(still_running(*program), program->name + " is still running at the end");
        }
    }

    void stop_programs() {
        ::kill(server_.pid, SIGINT);
        ::kill(client_.pid, SIGINT);
        for (Program* program : {&server_, &client_}) {
            double deadline = now() + 10;
            while (still_running(*program) && now() < deadline) ::usleep(20000);
            if (!program->exited) {
                ::kill(program->pid, SIGKILL);
                ::waitpid(program->pid, &program->exit_status, 0);
                checks.expect(false, program->name + " did not end on Ctrl+C");
            }
        }
        checks.expect(WIFEXITED(server_.exit_status) && WEXITSTATUS(server_.exit_status) == 0,
                      "tarvexserver ends with success on Ctrl+C");
        checks.expect(WIFEXITED(client_.exit_status) && client_.log->count("CRITICAL: unhandled exception") == 1,
                      "tarvexclient ends through its failure hook on Ctrl+C, exactly once");
    }

    void report() {
        std::printf("\n==== soak figures (seed %" PRIu64 ") ====\n", config_.seed);
        std::printf("connections: %d (at most %d at once through the server, %d through the client)\n",
                    totals_.connections, peak_server_live_, peak_client_live_);
        for (const auto& [path, count] : totals_.by_path) std::printf("  via %-22s %6d\n", path.c_str(), count);
        for (const auto& [kind, count] : totals_.by_kind) std::printf("  %-34s %6d\n", kind.c_str(), count);
        std::printf("clean, every byte checked in order both ways, digests equal: %d\n", totals_.clean_verified);
        std::printf("faulted, torn down on both sides, prefix checked:           %d\n", totals_.faulted_torn_down);
        std::printf("turned away while the service restarted:                  %d (server logged %d)\n",
                    totals_.refused_in_window, refusals_logged_);
        std::printf("refused by the bridge closed while the service restarted: %d\n", totals_.refused_by_closed_bridge);
        std::printf("probes refused as they must be:                          %d\n", totals_.probes_refused);
        std::printf("service ends that ended before naming a connection:      %d\n", totals_.anonymous_service_ends);
        std::printf("bytes checked: %s up, %s down (digest of digests %016" PRIx64 ")\n", mib(totals_.bytes_up).c_str(),
                    mib(totals_.bytes_down).c_str(), totals_.digest_mix);
        std::printf("faults injected:\n");
        for (const auto& [fault, count] : faults_) std::printf("  %-40s %d\n", fault.c_str(), count);
        std::printf("  accept failures logged under exhaustion: server %d, client %d; scan failures survived: %d\n",
                    accept_failures_server_, accept_failures_client_, scan_failures_);
        std::printf("  CPU while out of descriptors: server %.2f s, client %.2f s\n", exhaustion_cpu_server_,
                    exhaustion_cpu_client_);
        std::printf("descriptors and memory (baseline server %d fds %ld KiB, client %d fds %ld KiB):\n",
                    baseline_server_.fds, baseline_server_.rss_kib, baseline_client_.fds, baseline_client_.rss_kib);
        for (const RoundFacts& r : rounds_) {
            std::printf("  %-8s %5d connections: server %d fds %ld KiB, client %d fds %ld KiB\n", r.name.c_str(),
                        r.connections, r.server.fds, r.server.rss_kib, r.client.fds, r.client.rss_kib);
        }
        for (Program* program : {&server_, &client_}) {
            std::printf("%s log: %d records\n", program->name.c_str(), program->log->total());
            for (const auto& [text, count] : program->log->histogram()) {
                if (text.rfind("DEBUG", 0) == 0 && count < 2) continue;
                std::printf("  %7d  %s\n", count, text.c_str());
            }
        }
        if (checks.failed == 0) {
            std::printf("nothing lost: every clean connection delivered every byte, every faulted one was torn down\n");
        } else {
            std::printf("FAILED checks:\n");
            for (const std::string& failure : checks.failures) std::printf("  %s\n", failure.c_str());
        }
        std::printf("soak: %d passed, %d failed\n", checks.passed, checks.failed);
    }

    Config config_;
    std::mt19937_64 random_;
    Engine engine_;
    Program server_;
    Program client_;
    Address bridged_, via_server_, via_wildcard_, via_outside_wildcard_, via_outside_bridged_, via_ignored_,
        via_client_;
    int ignored_holder_ = -1;
    int client_port_holder_ = -1;
    int bridge_founds_ = 0;  // records of the bridged port's bridge opening, when it went stale
    std::uint64_t next_id_ = 1;
    bool load_running_ = false;
    bool load_server_ = false;
    bool load_client_ = false;
    bool refuse_window_ = false;
    double launch_pause_until_ = 0;
    std::map<Path, int> holds_waiting_;
    double hold_seconds_ = 0;
    int peak_server_live_ = 0;
    int peak_client_live_ = 0;
    Connection* long_lived_ = nullptr;
    ProcessFacts baseline_server_;
    ProcessFacts baseline_client_;
    int baseline_bridges_ = 0;
    std::vector<RoundFacts> rounds_;
    int last_round_connections_ = 0;
    Totals totals_;
    std::map<std::string, int> faults_;
    int refusals_logged_ = 0;
    int scan_failures_ = 0;
    int accept_failures_server_ = 0;
    int accept_failures_client_ = 0;
    double exhaustion_cpu_server_ = 0;
    double exhaustion_cpu_client_ = 0;
};

}  // namespace soak

int main(int argc, char** argv) {
    soak::Config config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--server") {
            config.server_binary = value;
        } else if (flag == "--client") {
            config.client_binary = value;
        } else if (flag == "--work-dir") {
            config.work_dir = value;
        } else if (flag == "--seed") {
            config.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (flag == "--round-seconds") {
            config.round_seconds = std::atof(value.c_str());
        } else if (flag == "--extra-rounds") {
            config.extra_rounds = std::atoi(value.c_str());
        } else if (flag == "--concurrency") {
            config.concurrency = std::atoi(value.c_str());
        } else if (flag == "--holds") {
            config.holds = std::atoi(value.c_str());
        } else if (flag == "--launch-rate") {
            config.launch_rate = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (config.server_binary.empty() || config.client_binary.empty() || config.work_dir.empty()) {
        std::fprintf(stderr,
                     "usage: tarvex_soak --server BIN --client BIN --work-dir DIR [--seed N] [--round-seconds S]\n"
                     "                   [--extra-rounds N] [--concurrency C] [--launch-rate R] [--holds H]\n"
                     "Run inside a private network namespace where soakpeer resolves to ::1 and fd00::1 is on lo.\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    soak::Soak soak(config);
    return soak.run();
}
