// The modes that carry bytes over established pairs: round trips (rtt), one bulk
// transfer (bulk), and many streams checked byte for byte (verify).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/load.h"

namespace tarvex::bench {

namespace {

void print_latency(const char* load, const LatencyStats& stats, const std::string& extra) {
    std::printf("{\"load\": \"%s\", \"median_us\": %.2f, \"p99_us\": %.2f, \"count\": %zu%s}\n", load, stats.median_us,
                stats.p99_us, stats.count, extra.c_str());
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

}  // namespace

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

}  // namespace tarvex::bench
