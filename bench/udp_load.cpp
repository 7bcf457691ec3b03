// tarvex_bench_udp_load: the UDP side of the relay benchmark (bench/udp_bench.py).
//
//   echo  --bind ADDR:PORT... --threads N --seconds T
//         an echo service that is not the bottleneck: N threads on each address, each with
//         its own SO_REUSEPORT socket, answering every datagram with itself (recvmmsg and
//         sendmmsg in batches); ends after T seconds
//   flood --to EP --flows F --size B --window W --seconds T [--threads N]
//         F flows, each a connected UDP socket of its own, each keeping up to W datagrams
//         of B bytes outstanding; a reply frees a place in the window at once. A flow that
//         hears nothing for a while writes its window off (the datagrams are lost) and
//         sends a new one, so a loss costs time, not the run. After T seconds the flows stop
//         sending, wait a little for what is still on its way, and one JSON object is
//         printed: sent, received (replies of the right length), wrong (replies of another
//         length), seconds, rate (replies a second), loss (1 - received/sent).
//
// EP and ADDR are "127.0.0.1:PORT" or "[::1]:PORT" (or another literal). Every wait has a
// deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
};

Endpoint parse_endpoint(const std::string& text) {
    Endpoint endpoint;
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw std::runtime_error("bad endpoint " + text);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("bad endpoint " + text);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = static_cast<uint16_t>(std::stoi(port));
    if (host.find(':') != std::string::npos) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(number);
        if (inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) != 1) throw std::runtime_error("bad address " + host);
        endpoint.length = sizeof(sockaddr_in6);
        endpoint.family = AF_INET6;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&endpoint.address);
        four->sin_family = AF_INET;
        four->sin_port = htons(number);
        if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) != 1) throw std::runtime_error("bad address " + host);
        endpoint.length = sizeof(sockaddr_in);
    }
    return endpoint;
}

// A socket closed when it goes out of scope.
class Socket {
   public:
    explicit Socket(int descriptor) : descriptor_(descriptor) {
        if (descriptor_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    Socket(Socket&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    int get() const { return descriptor_; }

   private:
    int descriptor_;
};

void set_buffers(int descriptor) {
    // Room for a window of large datagrams; the kernel caps it at net.core.*mem_max.
    const int size = 4 << 20;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// ------------------------------------------------------------------ echo

constexpr int batch = 64;
constexpr size_t largest_datagram = 65536;

void echo_thread(const Endpoint& bind_to, double seconds, std::atomic<bool>& ready, std::atomic<int>& failed) {
    try {
        Socket socket_(socket(bind_to.family, SOCK_DGRAM, 0));
        const int on = 1;
        setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (bind_to.family == AF_INET6) setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        set_buffers(socket_.get());
        if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&bind_to.address), bind_to.length) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        // A short receive timeout: the thread looks at the clock now and then.
        timeval tick{0, 100000};
        setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        ready = true;
        std::vector<char> buffers(batch * largest_datagram);
        std::vector<iovec> iovecs(batch);
        std::vector<mmsghdr> messages(batch);
        std::vector<sockaddr_storage> peers(batch);
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            for (int i = 0; i < batch; ++i) {
                iovecs[i] = {buffers.data() + i * largest_datagram, largest_datagram};
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_name = &peers[i];
                messages[i].msg_hdr.msg_namelen = sizeof peers[i];
                messages[i].msg_hdr.msg_iov = &iovecs[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Waits for the first datagram, then takes what else is queued.
            const int got = recvmmsg(socket_.get(), messages.data(), batch, MSG_WAITFORONE, nullptr);
            if (got <= 0) continue;
            for (int i = 0; i < got; ++i) iovecs[i].iov_len = messages[i].msg_len;
            int done = 0;
            while (done < got) {
                const int sent = sendmmsg(socket_.get(), messages.data() + done, got - done, 0);
                if (sent <= 0) break;  // a full buffer or a refused peer: the datagram is lost, as on a wire
                done += sent;
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo: %s\n", error.what());
        ++failed;
        ready = true;
    }
}

int run_echo(const std::vector<std::string>& binds, int threads, double seconds) {
    std::vector<Endpoint> endpoints;
    for (const auto& text : binds) endpoints.push_back(parse_endpoint(text));
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<std::atomic<bool>>> ready;
    for (const auto& endpoint : endpoints) {
        for (int i = 0; i < threads; ++i) {
            ready.push_back(std::make_unique<std::atomic<bool>>(false));
            workers.emplace_back(echo_thread, std::cref(endpoint), seconds, std::ref(*ready.back()), std::ref(failed));
        }
    }
    for (auto& flag : ready)
        while (!*flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One line once every socket is bound (or has failed): the benchmark waits for it.
    std::printf(failed ? "{\"error\": \"echo could not bind\"}\n" : "{\"listening\": true}\n");
    std::fflush(stdout);
    for (auto& worker : workers) worker.join();
    return failed ? 1 : 0;
}

// ------------------------------------------------------------------ flood

// How long a flow waits for any reply before it writes its window off.
constexpr auto write_off_after = std::chrono::milliseconds(20);
// How long the flows wait for replies still on their way once sending has stopped.
constexpr auto drain_time = std::chrono::milliseconds(200);

struct Flow {
    Socket socket;
    int outstanding = 0;
    Clock::time_point last_heard;
};

struct FloodCounts {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t wrong = 0;
};

bool send_one(Flow& flow, const std::vector<char>& payload, FloodCounts& counts) {
    const ssize_t sent = send(flow.socket.get(), payload.data(), payload.size(), MSG_DONTWAIT);
    if (sent < 0) return false;  // a full send buffer (try again later) or a refusal (lost)
    ++flow.outstanding;
    ++counts.sent;
    return true;
}

void fill_window(Flow& flow, int window, const std::vector<char>& payload, FloodCounts& counts) {
    while (flow.outstanding < window && send_one(flow, payload, counts)) {
    }
}

void flood_thread(const Endpoint& to, int flows, size_t size, int window, double seconds, FloodCounts& counts,
                  std::atomic<int>& failed) {
    try {
        Socket events(epoll_create1(0));
        std::vector<Flow> table;
        table.reserve(flows);
        for (int i = 0; i < flows; ++i) {
            Socket socket_(socket(to.family, SOCK_DGRAM | SOCK_NONBLOCK, 0));
            set_buffers(socket_.get());
            if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0)
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
            table.push_back({std::move(socket_), 0, Clock::now()});
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            if (epoll_ctl(events.get(), EPOLL_CTL_ADD, table.back().socket.get(), &event) != 0)
                throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
        }
        std::vector<char> payload(size, 'u');
        std::vector<char> reply(largest_datagram);
        const auto start = Clock::now();
        const auto stop_sending =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const auto stop = stop_sending + drain_time;
        for (auto& flow : table) {
            flow.last_heard = start;
            fill_window(flow, window, payload, counts);
        }
        std::vector<epoll_event> ready(256);
        for (auto now = Clock::now(); now < stop; now = Clock::now()) {
            const bool sending = now < stop_sending;
            const int got = epoll_wait(events.get(), ready.data(), static_cast<int>(ready.size()), 5);
            now = Clock::now();
            for (int i = 0; i < got; ++i) {
                Flow& flow = table[ready[i].data.u32];
                for (;;) {
                    const ssize_t length = recv(flow.socket.get(), reply.data(), reply.size(), MSG_DONTWAIT);
                    if (length < 0) break;  // drained, or a refusal reported (the datagram is lost)
                    (static_cast<size_t>(length) == size ? counts.received : counts.wrong) += 1;
                    flow.outstanding = std::max(0, flow.outstanding - 1);
                    flow.last_heard = now;
                }
                if (sending) fill_window(flow, window, payload, counts);
            }
            if (!sending) continue;
            for (auto& flow : table) {
                if (now - flow.last_heard < write_off_after) continue;
                flow.outstanding = 0;
                flow.last_heard = now;
                fill_window(flow, window, payload, counts);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "flood: %s\n", error.what());
        ++failed;
    }
}

int run_flood(const std::string& to_text, int flows, size_t size, int window, double seconds, int threads) {
    if (flows < 1 || window < 1 || size < 1 || size > 65507 || seconds <= 0 || threads < 1)
        throw std::runtime_error("flood: bad arguments");
    const Endpoint to = parse_endpoint(to_text);
    threads = std::min(threads, flows);
    std::vector<FloodCounts> counts(threads);
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int i = 0; i < threads; ++i) {
        const int share = flows / threads + (i < flows % threads ? 1 : 0);
        workers.emplace_back(flood_thread, std::cref(to), share, size, window, seconds, std::ref(counts[i]),
                             std::ref(failed));
    }
    for (auto& worker : workers) worker.join();
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count() - std::chrono::duration<double>(drain_time).count();
    FloodCounts total;
    for (const auto& part : counts) {
        total.sent += part.sent;
        total.received += part.received;
        total.wrong += part.wrong;
    }
    if (failed) {
        std::printf("{\"error\": \"a flood thread failed\"}\n");
        return 1;
    }
    const double loss = total.sent ? 1.0 - static_cast<double>(total.received) / static_cast<double>(total.sent) : 1.0;
    std::printf(
        "{\"sent\": %llu, \"received\": %llu, \"wrong\": %llu, \"seconds\": %.4f, \"rate\": %.1f, "
        "\"loss\": %.6f}\n",
        static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.received),
        static_cast<unsigned long long>(total.wrong), elapsed, static_cast<double>(total.received) / elapsed,
        std::max(0.0, loss));
    return 0;
}

// ------------------------------------------------------------------ command line

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback = "") {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    if (fallback.empty()) throw std::runtime_error("missing " + name);
    return fallback;
}

std::vector<std::string> options(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) found.push_back(args[i + 1]);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty()) throw std::runtime_error("usage: tarvex_bench_udp_load echo|flood ...");
        if (args[0] == "echo")
            return run_echo(options(args, "--bind"), std::stoi(option(args, "--threads", "4")),
                            std::stod(option(args, "--seconds")));
        if (args[0] == "flood")
            return run_flood(option(args, "--to"), std::stoi(option(args, "--flows")),
                             static_cast<size_t>(std::stoul(option(args, "--size"))),
                             std::stoi(option(args, "--window", "16")), std::stod(option(args, "--seconds")),
                             std::stoi(option(args, "--threads", "4")));
        throw std::runtime_error("unknown load " + args[0]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvex_bench_udp_load: %s\n", error.what());
        std::printf("{\"error\": \"%s\"}\n", error.what());
        return 1;
    }
}
