// The soak's set-up: the services and programs, the plans it draws, the load it keeps
// up, and how each connection is judged.

#include "soak.h"

namespace soak {

// Registers the four IPv4 and IPv6 services, holds two IPv6 ports and builds the addresses the
// load dials. It then starts both programs in their own directories and waits on their logs until
// the server has bridged the bridged port and listed the ignored one, and the client reports that
// it started; a failed bridge or client wait ends the soak through die.
void Soak::start_services_and_programs() {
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

    // No engine service listens on these ::1 ports, so what answers there is the server's bridge;
    // via_client_ goes to the client's own IPv4 listener.
    via_server_ = make_address("::1", port_bridged);
    via_wildcard_ = make_address("::1", port_wildcard);
    via_outside_wildcard_ = make_address(outside_address, port_wildcard);
    via_outside_bridged_ = make_address(outside_address, port_bridged);
    via_ignored_ = make_address("::1", port_ignored);
    via_client_ = make_address("127.0.0.1", port_client);

    server_.name = "tarvexserver";
    server_.dir = config_.work_dir + "/server";
    // The server gets no arguments; its log is read from the file it writes in its working
    // directory.
    server_.pid = spawn(config_.server_binary, {}, server_.dir);
    server_.log = std::make_unique<LogWatch>(server_.dir + "/tarvexserver.log");
    client_.name = "tarvexclient";
    client_.dir = config_.work_dir + "/client";
    // The client's one argument names its local port, remote_name and the remote port, joined by
    // colons; its start record repeats them with spaces.
    std::string argument = std::to_string(port_client) + ":" + remote_name + ":" + std::to_string(port_remote);
    client_.pid = spawn(config_.client_binary, {argument}, client_.dir);
    client_.log = std::make_unique<LogWatch>(client_.dir + "/tarvexclient.log");
    say("started tarvexserver (pid %d) and tarvexclient %s (pid %d)", server_.pid, argument.c_str(), client_.pid);

    // Set before the waits below, because tick is where both logs get polled.
    engine_.on_tick = [this] { tick(); };
    std::string found = "INFO: found new ipv4-only port " + std::to_string(port_bridged);
    // The first scan comes at the first pass (the host has been up longer than the 1 s
    // scan period).
    bool bridged = engine_.run_until([&] { return server_.log->count(found) > 0; }, 15);
    if (!bridged) die("the server never bridged port " + std::to_string(port_bridged));
    std::string ignored =
        "ERROR: bind/listen exception - adding port " + std::to_string(port_ignored) + " to ignore list";
    // The result of this wait is not used: the check below requires exactly one record, whatever
    // the wait saw.
    engine_.run_until([&] { return server_.log->count(ignored) > 0; }, 5);
    checks.expect(server_.log->count(ignored) == 1, "a bridge that cannot bind puts its port on the ignore list");
    checks.expect(server_.log->trace_of(ignored).find("bind") != std::string::npos,
                  "the ignore-list record carries the bind failure");
    std::string started =
        "INFO: " + std::to_string(port_client) + " " + remote_name + " " + std::to_string(port_remote);
    bool client_up = engine_.run_until([&] { return client_.log->count(started) > 0; }, 10);
    if (!client_up) die("the client did not start");
}

// Draws one random connection: its sizes each way, then a pick out of 100 that sets a mode or a
// fault. The split is 20 duplex, 10 request-response, 5 server-first, 30 trickles, 3 that pause
// reading, 4 that idle, and 28 faulted; every case but the first three keeps the mode drawn at
// random.
Plan Soak::draw_plan(Path path) {
    Plan plan;
    plan.id = next_id_++;
    plan.path = path;
    plan.up = draw_size(random_);
    plan.down = draw_size(random_);
    std::uniform_real_distribution<double> unit(0, 1);
    // A uniform draw from 0 to limit - 1, or 0 when limit is 0, where limit - 1 would wrap round
    // to the largest value.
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
        // Up is at least 256 KiB; reading stops at a fraction from 0.2 to 0.8 of the way and stays
        // stopped for 1 to 3 s.
        plan.up = std::max<std::uint64_t>(plan.up, 256 * 1024);
        plan.pause_reading_at_fraction = 0.2 + 0.6 * unit(random_);
        plan.pause_seconds = 1 + 2 * unit(random_);
    } else if (pick < 72) {
        plan.idle_seconds = 1 + 3 * unit(random_);
    } else if (pick < 78) {
        plan.fault = Fault::reset_by_client;
        // Up is raised to at least 1, so below gives an offset inside the upload, from 0 to up -
        // 1.
        plan.up = std::max<std::uint64_t>(plan.up, 1);
        plan.fault_at = below(plan.up);
    } else if (pick < 81) {
        plan.fault = Fault::reset_by_client_after_close;
        // Here the offset ranges from 0 to down inclusive, and down may be 0.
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
    // Connections through the server that are drawn while the refuse window is open may be turned
    // away; judge then counts them rather than failing them.
    if (through_server(path) && refuse_window_) plan.may_refuse = true;
    return plan;
}

// A connection with no fault and exactly the given sizes and pace. Its id comes from the same
// counter as drawn plans.
Plan Soak::clean_plan(Path path, std::uint64_t up, std::uint64_t down, std::uint64_t pace) {
    Plan plan;
    plan.id = next_id_++;
    plan.path = path;
    plan.up = up;
    plan.down = down;
    plan.pace = pace;
    return plan;
}

const Address& Soak::target_of(Path path) const {
    switch (path) {
        case Path::server: return via_server_;
        case Path::wildcard: return via_wildcard_;
        case Path::outside: return via_outside_wildcard_;
        case Path::client: return via_client_;
    }
    return via_server_;
}

// A connection sending one byte each way, which the judge expects to be refused with ECONNREFUSED;
// it is judged under the server path.
Connection& Soak::probe_refused(const Address& target) {
    Plan plan = clean_plan(Path::server, 1, 1);
    plan.expect_refused = true;
    return engine_.start(plan, target);
}

// Runs on each engine pass. It ends the soak if either program has exited, polls both logs and
// updates the peaks of live connections; while load runs, it launches up to per_tick new
// connections per group.
void Soak::tick() {
    for (Program* program : {&server_, &client_}) {
        if (!still_running(*program)) {
            checks.expect(
                false, program->name + " ended during the soak (status " + std::to_string(program->exit_status) + ")");
            die(program->name + " ended; its log is in " + program->dir);
        }
    }
    server_.log->poll();
    client_.log->poll();
    int server_live = engine_.live_connections(Path::server) + engine_.live_connections(Path::wildcard);
    peak_server_live_ = std::max(peak_server_live_, server_live);
    peak_client_live_ = std::max(peak_client_live_, engine_.live_connections(Path::client));
    if (!load_running_ || now() < launch_pause_until_) return;
    // Example: a launch rate of 300 gives 15 launches per tick and group; any rate under 40 gives
    // 1.
    int per_tick = std::max(1, config_.launch_rate / 20);
    // Holds go first: once a path launches any, the tick ends, so no drawn load starts in that
    // tick, and the other path's holds wait for a later one.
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
            // Every tenth launch of a tick (i = 9, 19 and so on) goes to the wildcard service
            // instead of the bridged one.
            launch(draw_plan(i % 10 == 9 ? Path::wildcard : Path::server));
        }
    }
    if (load_client_) {
        int room = config_.concurrency - engine_.live_connections(Path::client);
        for (int i = 0; i < std::min(room, per_tick); ++i) launch(draw_plan(Path::client));
    }
}

// A clean connection sending 1024 bytes a step each way for lifetime × 10 steps; lifetime is 60%
// of the round, never under 5 s. Example: a 60 s round gives 36 s, so 360 × 1024 = 368640 bytes
// each way.
Plan Soak::hold_plan(Path path) {
    double lifetime = std::max(5.0, hold_seconds_);
    std::uint64_t pace = 1024;
    std::uint64_t size = static_cast<std::uint64_t>(lifetime * 10) * pace;
    return clean_plan(path, size, size, pace);
}

// Turns the load on for one round. tick reads the flags set here, and config_.holds hold
// connections are queued for each loaded side. The engine runs in slices of at most 0.25 s, and
// events gets the elapsed seconds after each; clearing load_running_ at the end stops new launches
// while open connections go on.
void Soak::run_load(bool server, bool client, double seconds, const std::function<void(double)>& events) {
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

// Waits up to seconds for every connection to close; if some stay open, it lists up to 20 of them
// and files one failed check for the round. It then judges every connection and forgets the
// finished ones, so the next round judges only its own.
void Soak::drain_and_judge(const std::string& round, double seconds) {
    bool drained = engine_.run_until([this] { return engine_.all_closed(); }, seconds);
    if (!drained) {
        int shown = 0;
        for (auto& c : engine_.connections()) {
            End& ce = *c->client;
            bool open = ce.state != EndState::closed || (c->service && c->service->state != EndState::closed);
            // shown is counted only for open connections, since the || stops at !open.
            if (!open || shown++ >= 20) continue;
            say("  still open: connection %" PRIu64 " %s %s mode %d pace %" PRIu64 " up %" PRIu64 " down %" PRIu64
                ": client %s sent %" PRIu64 " got %" PRIu64 "%s; service %s",
                c->plan.id, path_name(c->plan.path), fault_name(c->plan.fault), static_cast<int>(c->plan.mode),
                c->plan.pace, c->plan.up, c->plan.down, ce.state == EndState::closed ? "closed" : "open", ce.sent,
                ce.received, ce.eof ? " eof" : "",
                !c->service ? "none"
                            : format_text("%s sent %" PRIu64 " got %" PRIu64 "%s budget %" PRIu64 " mask %u shut %d",
                                          c->service->state == EndState::closed ? "closed" : "open", c->service->sent,
                                          c->service->received, c->service->eof ? " eof" : "", c->service->budget,
                                          c->service->mask, c->service->shut ? 1 : 0)
                                  .c_str());
        }
        checks.expect(
            false, format_text("%s: %d client ends and %d service ends still open %.0f s after the load", round.c_str(),
                               engine_.open_client_ends(), engine_.open_service_ends(), seconds));
    }
    // judged is the growth of totals_.connections, which judge raises once for each connection,
    // probes included.
    int before = totals_.connections;
    for (auto& c : engine_.connections()) judge(*c);
    totals_.anonymous_service_ends = engine_.anonymous_ended();
    int judged = totals_.connections - before;
    engine_.forget_finished();
    say("%s: %d connections judged, %d checks failed so far, %s verified in all", round.c_str(), judged, checks.failed,
        mib(totals_.bytes_up + totals_.bytes_down).c_str());
    last_round_connections_ = judged;
}

// The order of the cases matters. Probes come first, then connects turned away by a closing
// bridge, then other failed connects, then ends still open or corrupt (reported elsewhere),
// instant faults and connections that never reached a service; only then come the byte and digest
// checks.
void Soak::judge(Connection& c) {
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
    // An abort_connecting plan may fail its connect and goes on to the checks below.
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
    // Bytes are counted for faulted connections too: up is what the service received, and down is
    // what the client received.
    totals_.bytes_up += service_end->received;
    totals_.bytes_down += client_end.received;
    if (plan.fault == Fault::none) {
        bool complete = client_end.sent == plan.up && service_end->received == plan.up &&
                        service_end->sent == plan.down && client_end.received == plan.down;
        // Each side's digest of what it sent must equal the other side's digest of what it
        // received; Digest does not depend on how the bytes were chunked.
        bool digests = client_end.sent_digest.value() == service_end->received_digest.value() &&
                       service_end->sent_digest.value() == client_end.received_digest.value();
        bool clean = client_end.closed == Closed::clean && service_end->closed == Closed::clean;
        if (checks.expect(
                complete && digests && clean,
                name + format_text(
                           ": up %" PRIu64 "/%" PRIu64 " down %" PRIu64 "/%" PRIu64
                           ", digests %s, client end %s%s, service end %s%s",
                           service_end->received, plan.up, client_end.received, plan.down, digests ? "match" : "DIFFER",
                           client_end.closed == Closed::clean ? "clean" : "failed",
                           client_end.error ? (std::string(" ") + std::strerror(client_end.error)).c_str() : "",
                           service_end->closed == Closed::clean ? "clean" : "failed",
                           service_end->error ? (std::string(" ") + std::strerror(service_end->error)).c_str() : ""))) {
            ++totals_.clean_verified;
            // XOR makes the mix independent of the order in which connections are judged; the
            // shift keeps two equal received digests from cancelling each other.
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

// Ten clean connections through the server and ten through the client, 1000 to 1009 bytes up and
// 5000 down, drained and judged within 20 s.
void Soak::warm_up() {
    for (int i = 0; i < 10; ++i) {
        launch(clean_plan(Path::server, 1000 + static_cast<std::uint64_t>(i), 5000));
        launch(clean_plan(Path::client, 1000 + static_cast<std::uint64_t>(i), 5000));
    }
    drain_and_judge("warm-up", 20);
}

}  // namespace soak
