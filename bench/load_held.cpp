// The modes that hold connections or listeners open while the caller measures the relay:
// idle pairs (idle, hold), pairs whose reader never reads (stall), and listeners that
// never accept (listen).

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"

namespace tarvex::bench {

namespace {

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

}  // namespace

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

}  // namespace tarvex::bench
