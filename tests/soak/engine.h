/*
 * Drives many TCP connections through one epoll loop and plays both the client and the service for
 * each of them. start opens a non-blocking client socket that sends a header naming its plan id
 * and then a patterned payload. A listener accepts the service end, reads that header and attaches
 * the end to its Connection through by_id_. dispatch handles each epoll event by reading, writing
 * and then calling progress, which half-closes, fires planned faults or closes the end; rearm then
 * recomputes the epoll interest. run_until interleaves epoll waits with timers, a periodic tick
 * and pacing refills, and received bytes are checked against the pattern at their offset.
 */
#pragma once

// The engine: one epoll loop that runs every connection of a plan, both its ends, and
// the services behind the programs.

#include "plans.h"
#include "sockets.h"
#include "streams.h"

namespace soak {

class Engine;
struct Connection;

// An end is connecting until SO_ERROR reports success, and it becomes closed only through finish.
enum class EndState { connecting, open, closed };
// by_fault marks an end that was closed by its plan's fault rather than by the stream ending.
enum class Closed { not_yet, clean, error, by_fault };

// One socket of the driver: the client end of a connection, or the service end.
struct End {
    bool is_client = true;
    int fd = -1;
    EndState state = EndState::connecting;
    Closed closed = Closed::not_yet;
    int error = 0;
    Connection* connection = nullptr;  // a service end learns it from the header
    // This is the epoll interest last applied; rearm compares against it to skip repeated
    // epoll_ctl calls.
    std::uint32_t mask = 0;
    // This decides between EPOLL_CTL_ADD and EPOLL_CTL_MOD in rearm, and whether finish removes
    // the fd from epoll.
    bool registered = false;

    // Sending: the header (client end), then the payload.
    std::size_t header_sent = 0;
    // make_header fills this on the client end; on the service end, recv fills it until
    // header_size bytes have arrived.
    unsigned char header[header_size] = {};
    std::uint64_t sent = 0;
    // This is plan.up for the client end and plan.down for the service end, which
    // attach_service_end sets.
    std::uint64_t to_send = 0;
    bool shut = false;
    std::uint64_t budget = 0;  // paced senders: bytes they may send now
    Digest sent_digest;

    // Receiving.
    std::size_t header_got = 0;
    std::uint64_t received = 0;
    // This is set when recv returns 0. It does not close the end; progress closes it cleanly only
    // once shut is also set.
    bool eof = false;
    bool corrupt = false;
    // While paused, wants_read is false, so EPOLLIN is dropped. paused_once limits each end to a
    // single pause.
    bool paused = false;
    bool paused_once = false;
    Digest received_digest;
};

struct Connection {
    Plan plan;
    double started = 0;
    std::unique_ptr<End> client;
    End* service = nullptr;  // owned by the engine's service end list
    // This is set when connect fails at once or when SO_ERROR later reports an error.
    bool connect_failed = false;
    int connect_error = 0;
    // This stays true unless the plan has idle_seconds; in that case the client sends nothing, not
    // even the header, until a timer sets it.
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
    // scratch_ and expected_ are 262144-byte buffers: scratch_ serves recv and send, and expected_
    // holds the regenerated pattern. If epoll cannot be created, the run ends.
    Engine() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), scratch_(1 << 18), expected_(1 << 18) {
        if (epoll_ < 0) die("epoll_create1");
    }

    // ---- services
    void add_service(const Address& address) {
        int fd = open_listener(address);
        // Listeners are keyed by fd so that dispatch can tell a listener event from an end event.
        services_[fd] = address;
        watch_listener(fd);
    }
    // Closes the service listener at `address` (accepted connections stay); the
    // connections still waiting in its queue are taken first.
    void close_service(const std::string& text) {
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->second.text != text) continue;
            // Draining the queue first turns pending connections into service ends, so they are
            // not dropped with the listener.
            accept_all(it->first);
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            ::close(it->first);
            // The address is kept so that reopen_service can listen on it again.
            closed_services_.push_back(it->second);
            services_.erase(it);
            // The iterator is invalid after erase, so the loop must stop here.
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
            // The address is copied because erase invalidates it.
            Address address = *it;
            closed_services_.erase(it);
            add_service(address);
            return;
        }
        die("no closed service " + text);
    }

    // ---- connections
    Connection& start(Plan plan, const Address& target) {
        // Each Connection is heap-allocated, so its address stays fixed while connections_ grows;
        // ends, timers and by_id_ all hold raw pointers to it.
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
        // path_live_ counts client ends not yet closed on each path, and finish decrements it.
        path_live_[plan.path]++;
        // The socket is non-blocking, so connect returns EINPROGRESS and its completion shows up
        // later as EPOLLOUT.
        end.fd = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (end.fd < 0) die("socket for a connection: " + std::string(std::strerror(errno)));
        if (plan.pace) {
            // A small receive window keeps a paced stream paced end to end.
            int size = 64 * 1024;
            ::setsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        int status = ::connect(end.fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length);
        // On an immediate failure the fd was never added to epoll or by_fd_, so finish only closes
        // it.
        if (status != 0 && errno != EINPROGRESS) {
            c.connect_failed = true;
            c.connect_error = errno;
            finish(end, Closed::error, errno);
        } else if (plan.fault == Fault::abort_connecting) {
            // The socket is closed while its connect is still in progress.
            finish(end, Closed::by_fault, 0);
        } else {
            if (plan.idle_seconds > 0) {
                c.idle_over = false;
                // Until this timer fires, idle_over holds back even the header; rearm then adds
                // EPOLLOUT so the header can go out.
                at(now() + plan.idle_seconds, [this, &c] {
                    c.idle_over = true;
                    if (c.client->state != EndState::closed) rearm(*c.client);
                });
            }
            // The fd is entered before rearm so that dispatch can route the first events to this
            // end.
            by_fd_[end.fd] = &end;
            rearm(end);
        }
        connections_.push_back(std::move(connection));
        // attach_service_end uses this map to find the connection from the id in the header.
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
            // At the deadline the result is done() again; with no done, reaching the deadline
            // counts as success.
            if (t >= deadline) return done ? done() : true;
            if (on_tick && t >= next_tick_) {
                // on_tick runs at most once every 50 ms.
                next_tick_ = t + 0.05;
                on_tick();
            }
            refill_paced(t);
            while (!timers_.empty() && timers_.begin()->first <= t) {
                // Each timer is removed before it runs, so its action may add timers; a newly
                // added timer that is already due runs in this same loop.
                auto action = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
                action();
            }
            // The wait is capped at 50 ms so that ticks and refills stay on time, and shortened
            // for the next timer. For example, with the deadline 2 s away and a timer due in 0.012
            // s, the timeout is 12 ms.
            double wait = std::min(deadline - t, 0.05);
            if (!timers_.empty()) wait = std::min(wait, timers_.begin()->first - t);
            // An overdue timer gives a negative wait, which is clamped to 0 so that epoll_wait
            // returns at once.
            int timeout_ms = std::max(0, static_cast<int>(wait * 1000));
            epoll_event events[256];
            int count = ::epoll_wait(epoll_, events, 256, timeout_ms);
            // EINTR is treated as zero events, so the loop simply runs again.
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
    // Checking count first keeps the const lookup from throwing for a path that was never started.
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
        // finish returns at once on ends already closed, so only ends still open are closed here,
        // as errors.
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
        // The listener is level-triggered, so a backlog left behind is reported again on the next
        // wait.
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void accept_all(int listener) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Accepting stops at the first accept4 failure, which includes an empty queue.
            if (fd < 0) return;
            auto end = std::make_unique<End>();
            end->is_client = false;
            end->fd = fd;
            // A service end starts open but with no connection; it finds its connection only after
            // reading the header.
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
        // Events for an fd that finish already removed earlier in this batch are ignored.
        if (found == by_fd_.end()) return;
        End& end = *found->second;
        if (end.state == EndState::connecting) {
            // Connect completion is signalled by writability or an error, and SO_ERROR tells which
            // of the two happened.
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
            // Instant faults close the end as soon as the connect completes, before any header
            // byte is sent; reset=true closes it through reset_close.
            if (fault == Fault::instant_close) return finish(end, Closed::by_fault, 0);
            if (fault == Fault::instant_reset) return finish(end, Closed::by_fault, 0, true);
        }
        // HUP and ERR are passed to on_readable, so recv reports the end of stream or the error.
        if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(end);
        // Writing is skipped if reading has just closed the end.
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
    // A reset fault caps sending at fault_at; progress then resets once sent reaches it. For
    // example, with up 1048576 and fault_at 4096, only 4096 bytes go out.
    std::uint64_t send_limit(const End& end) const {
        const Plan& plan = end.connection->plan;
        std::uint64_t limit = end.to_send;
        if (end.is_client && plan.fault == Fault::reset_by_client) limit = std::min(limit, plan.fault_at);
        if (!end.is_client && plan.fault == Fault::reset_by_service) limit = std::min(limit, plan.fault_at);
        return limit;
    }
    bool wants_write(const End& end) const {
        // A connecting end asks for EPOLLOUT because that is how the completion of connect is
        // reported.
        if (end.state == EndState::connecting) return true;
        if (end.state != EndState::open || !end.connection) return false;
        if (end.is_client && end.connection->idle_over && end.header_sent < header_size) return true;
        if (!may_send_payload(end) || end.shut) return false;
        if (end.sent >= send_limit(end)) return false;
        // A paced end stops asking for EPOLLOUT once its budget is spent, until refill_paced
        // restores it.
        return end.connection->plan.pace == 0 || end.budget > 0;
    }
    bool wants_read(const End& end) const { return end.state == EndState::open && !end.eof && !end.paused; }

    void rearm(End& end) {
        if (end.state == EndState::closed) return;
        std::uint32_t mask = 0;
        if (wants_read(end)) mask |= EPOLLIN;
        if (wants_write(end)) mask |= EPOLLOUT;
        // A zero mask is still applied, which registers the fd with no events; epoll still reports
        // EPOLLERR and EPOLLHUP for it.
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
        // At most four reads are done per event, so one busy end cannot starve the others;
        // level-triggered epoll reports the rest of the data again.
        for (int round = 0; round < 4 && wants_read(end); ++round) {
            if (!end.is_client && !end.connection) {
                // Reading no more than the missing header bytes leaves the payload in the socket
                // for the normal path once the end is attached.
                ssize_t got = ::recv(end.fd, scratch_.data(), header_size - end.header_got, 0);
                if (got > 0) {
                    std::memcpy(end.header + end.header_got, scratch_.data(), static_cast<std::size_t>(got));
                    end.header_got += static_cast<std::size_t>(got);
                    // After attaching, the loop continues, and the next round reads the payload
                    // through take.
                    if (end.header_got == header_size) attach_service_end(end);
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                // Ended before naming itself: an instant connection, or one refused upstream.
                anonymous_ended_ += 1;
                if (end.header_got > 0) {
                    checks.expect(false, format_text("service end got a partial header (%zu bytes)", end.header_got));
                }
                // A recv of 0 closes the end cleanly, and a negative recv closes it as an error
                // with errno.
                return finish(end, got == 0 ? Closed::clean : Closed::error, got == 0 ? 0 : errno);
            }
            ssize_t got = ::recv(end.fd, scratch_.data(), scratch_.size(), 0);
            if (got > 0) {
                take(end, scratch_.data(), static_cast<std::size_t>(got));
                // take may have closed the end on unexpected data, so reading must stop here.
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
        // An unknown id or a second arrival counts as one failed check, and the end is closed as
        // an error.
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
        // The service end sends plan.down bytes back, and its budget starts at the plan's pace.
        end.to_send = c.plan.down;
        end.budget = c.plan.pace;
    }

    // Received payload: checked against the stream at its offset.
    void take(End& end, const unsigned char* data, std::size_t size) {
        const Plan& plan = end.connection->plan;
        std::uint64_t expected_total = end.is_client ? plan.down : plan.up;
        // The seed is that of the opposite direction, so it matches the seed the sender passed to
        // stream_seed.
        std::uint64_t seed = stream_seed(plan.id, !end.is_client);
        // The size is checked before the content. For example, with 1000 bytes already received,
        // 200 new ones and an expected 1100, the check fails.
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
        // bytes_moved_ counts only bytes that were received and verified.
        bytes_moved_ += size;
    }

    void on_writable(End& end) {
        if (end.is_client && end.header_sent < header_size) {
            // The header may go out over several partial sends, and the payload waits until all of
            // it is sent.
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
            // For example, with a limit of 10000, 4000 bytes sent and a budget of 2500, this round
            // sends 2500 bytes, and never more than the scratch buffer holds.
            std::uint64_t room = send_limit(end) - end.sent;
            if (plan.pace) room = std::min(room, end.budget);
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(room, scratch_.size()));
            // The pattern is generated at the stream offset, so any unsent tail is regenerated
            // identically in the next round.
            fill_pattern(seed, end.sent, scratch_.data(), size);
            ssize_t sent = ::send(end.fd, scratch_.data(), size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return finish(end, Closed::error, errno);
            }
            // The digest covers only the bytes that send accepted.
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
            // The client's faults wait until the whole header is out.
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
            // A negative fraction disables the pause. For example, a fraction of 0.5 with up at
            // 1000000 pauses reading at 500000 received bytes for pause_seconds.
            if (plan.pause_reading_at_fraction >= 0 && !end.paused_once &&
                static_cast<double>(end.received) >= plan.pause_reading_at_fraction * static_cast<double>(plan.up)) {
                end.paused = true;
                end.paused_once = true;
                End* paused = &end;
                at(now() + plan.pause_seconds, [this, paused] {
                    paused->paused = false;
                    if (paused->state == EndState::open) {
                        rearm(*paused);
                        // progress runs after resuming so that the end can close, or half-close,
                        // if it is already done.
                        progress(*paused);
                    }
                });
            }
        }
        bool header_done = !end.is_client || end.header_sent == header_size;
        // Writing is half-closed once, when to_send is reached (not send_limit). With a zero
        // payload this happens right after the header, or for the service right after it attaches.
        if (header_done && may_send_payload(end) && !end.shut && end.sent >= end.to_send) {
            ::shutdown(end.fd, SHUT_WR);
            end.shut = true;
        }
        // Here the client has already half-closed and resets once it has received fault_at bytes
        // or has seen the service's EOF.
        if (end.is_client && plan.fault == Fault::reset_by_client_after_close && end.shut &&
            (end.received >= plan.fault_at || end.eof)) {
            return finish(end, Closed::by_fault, 0, true);
        }
        // The end closes cleanly only after both directions have finished.
        if (end.shut && end.eof) return finish(end, Closed::clean, 0);
        rearm(end);
    }

    void finish(End& end, Closed how, int error, bool reset = false) {
        // Repeated calls do nothing, so callers may finish an end without checking its state.
        if (end.state == EndState::closed) return;
        if (end.is_client && end.connection) path_live_[end.connection->plan.path]--;
        if (end.fd >= 0) {
            // Ends that failed connect at once were never registered, so they skip EPOLL_CTL_DEL.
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
        // Every 100 ms each open paced end's budget is reset to plan.pace, and unused budget is
        // not carried over. For example, a pace of 65536 gives up to 655360 bytes per second in
        // each direction.
        next_refill_ = t + 0.1;
        for (auto& c : connections_) {
            if (!c->plan.pace) continue;
            for (End* end : {c->client.get(), c->service}) {
                // The service pointer is null until the header arrives.
                if (!end || end->state != EndState::open) continue;
                end->budget = c->plan.pace;
                rearm(*end);
            }
        }
    }

   public:
    // Each id yields two seeds from distinct inputs. For example, id 7 gives splitmix(15) upstream
    // and splitmix(14) downstream.
    static std::uint64_t stream_seed(std::uint64_t id, bool upstream) { return splitmix(id * 2 + (upstream ? 1 : 0)); }
    std::uint64_t bytes_moved() const { return bytes_moved_; }
    int anonymous_ended() const { return anonymous_ended_; }

   private:
    int epoll_;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> expected_;
    std::map<int, Address> services_;
    std::vector<Address> closed_services_;
    // This map routes epoll events to ends, and finish removes each entry when its end closes.
    std::map<int, End*> by_fd_;
    std::map<std::uint64_t, Connection*> by_id_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<End>> service_ends_;
    std::multimap<double, std::function<void()>> timers_;
    // This holds the count of open client ends per path, which start increments and finish
    // decrements.
    std::map<Path, int> path_live_;
    double next_tick_ = 0;
    double next_refill_ = 0;
    std::uint64_t bytes_moved_ = 0;
    int anonymous_ended_ = 0;
};

}  // namespace soak
