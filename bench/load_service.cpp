// The service every load talks to (bench/load.cpp tells its modes): one epoll loop over
// its listeners and their connections.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/load.h"

namespace tarvex::bench {

namespace {

// Service owns one epoll set holding its listeners and every accepted connection. run() hands each
// event either to accept_all or to serve. serve drives a per-connection state machine that starts
// in awaiting and is settled by the first byte the peer sends.
class Service {
   public:
    // Each endpoint gets its own non-blocking listener registered for EPOLLIN. When fail throws
    // part way, the listeners already built are closed by their Fd owners as construction unwinds.
    explicit Service(const std::vector<Endpoint>& endpoints, bool shared = false)
        : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_.get() < 0) fail("epoll_create1");
        for (const Endpoint& endpoint : endpoints) {
            Fd listener(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (listener.get() < 0) fail("socket");
            int one = 1;
            setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (shared) setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            // IPV6_V6ONLY restricts an IPv6 listener to IPv6, so it never competes with an IPv4
            // listener bound to the same port number.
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
        // source() sends slices of this one buffer to every 'd' connection, so a single send never
        // exceeds 256 KiB.
        std::fill(source_bytes_.begin(), source_bytes_.end(), 'x');
    }

    void run() {
        std::vector<epoll_event> events(512);
        for (;;) {
            // A timeout of -1 waits without end: the loop stops only when the process is killed or
            // when fail throws out of run. Up to 512 ready descriptors are taken per wakeup, and
            // any others are reported by later waits.
            int count = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            if (count < 0) {
                if (errno == EINTR) continue;
                fail("epoll_wait");
            }
            for (int i = 0; i < count; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                int fd = event.data.fd;
                // Listeners and connections share one epoll set keyed by data.fd, so each event is
                // first checked against the short list of listeners.
                if (is_listener(fd)) {
                    accept_all(fd);
                } else {
                    serve(fd, event.events);
                }
            }
        }
    }

   private:
    // awaiting means no byte has arrived yet. header means a 'u' or 'd' arrived and its 8-byte
    // count is still being read. The other modes follow the protocol bytes.
    enum class Mode { awaiting, header, echo, sink, source, never_read };

    struct Connection {
        Fd fd;
        Mode mode = Mode::awaiting;
        char header_kind = 0;
        unsigned char header[8] = {};
        std::size_t header_got = 0;
        std::uint64_t remaining = 0;  // sink: bytes to take; source: bytes to give
        // Set only for 'd' with a count of 0, where remaining is not used.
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

    // Accepts until the queue is empty. On EMFILE or ENFILE the pending connection stays queued,
    // so the next epoll_wait reports the listener again.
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
            // Erasing this map entry destroys the Connection, and its Fd closes the descriptor.
            connections_[fd] = std::move(connection);
        }
    }

    // The descriptor is removed from epoll before erase closes it.
    void drop(int fd) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        connections_.erase(fd);
    }

    void serve(int fd, std::uint32_t events) {
        auto found = connections_.find(fd);
        // An event for a descriptor dropped earlier in the same batch, for example by an 'r'
        // reset, finds no entry and is ignored.
        if (found == connections_.end()) return;
        Connection& connection = *found->second;
        bool keep = true;
        switch (connection.mode) {
            case Mode::awaiting:
            case Mode::header: keep = read_mode(connection); break;
            case Mode::echo: keep = echo(connection, events); break;
            case Mode::sink: keep = sink(connection); break;
            case Mode::source: keep = source(connection, events); break;
            // never_read is watched for EPOLLRDHUP, plus the error and hang-up that epoll always
            // reports. Any event therefore means the peer is gone, and the connection is dropped
            // without reading.
            case Mode::never_read: keep = false; break;  // only hang-up is watched
        }
        if (!keep) drop(fd);
    }

    // Returns whether to keep the connection. A recv of 0, meaning the peer closed, or an error
    // other than EAGAIN drops it.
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
                    // Subtracting 1 leaves out the asking connection itself. With three other
                    // connections open, the answer is 3. Listeners are not in the map.
                    put_u64(answer, connections_.size() - 1);
                    send(fd, answer, sizeof answer, MSG_NOSIGNAL);
                    return false;
                }
                case 'r': {
                    unsigned char answer[8];
                    // The reset happens before the answer, so the count reported is of connections
                    // already gone.
                    put_u64(answer, reset_never_read());
                    send(fd, answer, sizeof answer, MSG_NOSIGNAL);
                    return false;
                }
                // Any other first byte starts echo with that byte queued. An 'e' therefore comes
                // back as the first echoed byte, which makes one round trip.
                default:
                    connection.mode = Mode::echo;
                    connection.pending.assign(1, kind);
                    return flush_echo(connection);
            }
        }
        // The 8-byte count may arrive split across reads, for example 3 bytes and then 5.
        // header_got records how many have arrived.
        ssize_t got = recv(fd, connection.header + connection.header_got, 8 - connection.header_got, 0);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        connection.header_got += static_cast<std::size_t>(got);
        if (connection.header_got < 8) return true;
        connection.remaining = get_u64(connection.header);
        if (connection.header_kind == 'u') {
            connection.mode = Mode::sink;
            // For 'u' with N = 0, finish_sink answers 'k' at once and switches to echo.
            return connection.remaining > 0 || finish_sink(connection);
        }
        connection.mode = Mode::source;
        connection.endless = connection.remaining == 0;
        // EPOLLIN stays on in source mode only so that the peer's end of stream is noticed.
        watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        return true;
    }

    // Descriptors are collected first because drop erases from connections_ while the loop is
    // still walking it. abort_on_close makes each close send a reset instead of lingering over
    // unread bytes.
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

    // On EAGAIN, interest switches to EPOLLOUT alone, so nothing more is read from this peer until
    // pending drains. Once it drains, interest returns to EPOLLIN.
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
            // An error or hang-up goes through flush_echo, where the failing send returns false
            // and the connection is dropped.
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) return flush_echo(connection);
            return true;
        }
        ssize_t got = recv(connection.fd.get(), scratch_.data(), scratch_.size(), 0);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        // At most one recv's worth of bytes, up to 256 KiB, is held per connection.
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
        // At most 16 reads, 4 MiB in all, per event keep one uploader from holding the loop.
        // Level-triggered EPOLLIN brings the connection back on the next wait.
        for (int round = 0; round < 16; ++round) {
            ssize_t got = recv(connection.fd.get(), scratch_.data(), scratch_.size(), 0);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN;
            auto taken = static_cast<std::uint64_t>(got);
            // min keeps remaining from wrapping when the peer sends past N. With remaining 100 and
            // 150 bytes read, remaining becomes 0 and the extra 50 bytes are discarded, not
            // echoed.
            connection.remaining -= std::min(taken, connection.remaining);
            if (connection.remaining == 0) return finish_sink(connection);
        }
        return true;
    }

    bool source(Connection& connection, std::uint32_t events) {
        int fd = connection.fd.get();
        // Incoming bytes are read and thrown away, only to detect end of stream or an error.
        if (events & EPOLLIN) {
            ssize_t got = recv(fd, scratch_.data(), scratch_.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN)) return false;
        }
        if (events & (EPOLLERR | EPOLLHUP)) return false;
        if (!(events & EPOLLOUT)) return true;
        // At most 16 sends per event. An endless connection keeps EPOLLOUT, so it is offered
        // writes on every wait.
        for (int round = 0; round < 16 && (connection.endless || connection.remaining > 0); ++round) {
            std::size_t size = source_bytes_.size();
            if (!connection.endless)
                size = static_cast<std::size_t>(std::min<std::uint64_t>(size, connection.remaining));
            ssize_t sent = send(fd, source_bytes_.data(), size, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN;
            if (!connection.endless) connection.remaining -= static_cast<std::uint64_t>(sent);
        }
        // Once all N bytes are given, EPOLLOUT is dropped so that an always-writable socket stops
        // waking the loop. The connection stays open until the peer ends it.
        if (!connection.endless && connection.remaining == 0) watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    }

    Fd epoll_;
    std::vector<Fd> listeners_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    // One buffer serves every connection because the loop runs on a single thread. echo copies
    // what it keeps into pending before returning.
    std::vector<char> scratch_ = std::vector<char>(256 * 1024);
    std::vector<char> source_bytes_ = std::vector<char>(256 * 1024);
};

}  // namespace

// "--shared" is recognised only as argv[2], and every later argument must be an endpoint. The
// ready line is printed after all listeners are bound, so a caller can wait on it before starting
// any load.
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

}  // namespace tarvex::bench
