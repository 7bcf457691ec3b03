// The modes that open new connections: as many as a few threads can (rate), one at a time
// while a pair does round trips (synloss), many at once (burst), and at a paced rate to a
// service of their own (churn).

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

}  // namespace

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

}  // namespace tarvex::bench
