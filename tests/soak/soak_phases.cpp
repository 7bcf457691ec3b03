// The soak's rounds and the faults injected in them.

#include "soak.h"

namespace soak {

void Soak::check_reachability(const std::string& when) {
    // A service bound to 127.0.0.1 is bridged on ::1 only: not from another address of the host.
    probe_refused(via_outside_bridged_);
    // One on 0.0.0.0 is bridged on [::], reachable from any address.
    launch(clean_plan(Path::outside, 20000, 30000));
    drain_and_judge("reachability at " + when, 15);
}

void Soak::round_one() {
    double seconds = config_.round_seconds;
    say("round 1: both programs, %.0f s of load with a service restart, a reset storm and an idle flood", seconds);
    // The faults fire at fixed fractions of the round: with 30 s rounds, the restart comes at 9 s,
    // the storm at 15 s and the flood at 19.5 s.
    double restart_at = seconds * 0.3;
    double storm_at = seconds * 0.5;
    double flood_at = seconds * 0.65;
    bool restarted = false, stormed = false, flooded = false;
    // Each flag makes its fault fire once, at the first call whose elapsed time has reached it.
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

void Soak::quick_restart() {
    refuse_window_ = true;
    // Connections through the server that have no service end yet and whose client end is still
    // open may be turned away during the restart, so refusal is allowed for them.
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
    // While refuse_window_ is set, storm connections through the server are also allowed to be
    // refused; half a second more passes before the refusal records are counted.
    refuse_window_ = false;
    engine_.run_for(0.5);
    int turned_away = server_.log->count("ERROR: failed to connect to local ipv4 socket") - failed_before;
    say("  service %s restarted; the server turned away %d connections meanwhile", bridged_.text.c_str(), turned_away);
    faults_["service restarted within a scan"]++;
    refusals_logged_ += turned_away;
}

void Soak::storm() {
    // Ten waves of ten resets per program make 100 per program, and each wave fits the backlog of
    // 10. New load stays paused 0.3 s from each wave, and 0.1 s passes between waves.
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

void Soak::flood() {
    // Ten connections per program, the size of the backlog, each stay silent for 3 s before their
    // header and then exchange 4096 bytes each way; new load is paused for half a second while
    // they connect.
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

Soak::Exhaustion Soak::exhaust(Program& program, Path path, double window, const std::function<void()>& while_exhausted,
                               const std::function<void()>& at_window_end) {
    std::vector<Connection*> keepers;
    // Each of the three keepers moves 400 KiB each way at 2048 bytes per 100 ms, about 20 KiB/s,
    // so it takes about 20 s and outlasts the 5 and 6 s windows used here.
    for (int i = 0; i < 3; ++i) keepers.push_back(&launch(clean_plan(path, 400 * 1024, 400 * 1024, 2048)));
    // Waits up to 10 s for bytes to have flowed both ways on every keeper before the limit goes
    // down.
    bool flowing = engine_.run_until(
        [&] {
            for (Connection* keeper : keepers) {
                if (!keeper->service || keeper->service->received == 0 || keeper->client->received == 0) return false;
            }
            return true;
        },
        10);
    checks.expect(flowing, program.name + ": the pairs kept through descriptor exhaustion started");

    rlimit old{};
    ::prlimit(program.pid, RLIMIT_NOFILE, nullptr, &old);
    ProcessFacts before = facts_of(program.pid);
    // Only the soft limit drops, to the lowest free descriptor: with 0 to 57 open, the limit
    // becomes 58 and the next descriptor is refused with EMFILE. The hard limit stays, so old can
    // be restored.
    rlimit lowered{static_cast<rlim_t>(before.lowest_free_fd), old.rlim_max};
    if (::prlimit(program.pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
        die("prlimit: " + std::string(std::strerror(errno)));
    double begin = now();
    if (while_exhausted) while_exhausted();
    std::uint64_t kept_before = 0;
    // This is measured after while_exhausted, so growth from here on shows the keepers kept going
    // with the limit down.
    for (Connection* keeper : keepers) kept_before += keeper->client->received + keeper->service->received;

    std::vector<Connection*> waiting;
    // Six connections arrive while the limit is down; they must wait, unserved, until it goes back
    // up.
    for (int i = 0; i < 6; ++i) waiting.push_back(&launch(clean_plan(path, 3000, 70000)));
    // A null condition runs the engine until the window's end, counted from when the limit went
    // down.
    engine_.run_until(nullptr, begin + window - now());

    ProcessFacts during = facts_of(program.pid);
    Exhaustion result;
    result.window = now() - begin;
    result.cpu = during.cpu_seconds - before.cpu_seconds;
    std::string accept_failure = path == Path::client ? "ERROR: accept exception" : "ERROR: accept exception on port";
    result.accept_failures = program.log->count(accept_failure, begin);
    // The server's connection that took the last descriptor waits for its outbound socket.
    result.outbound_waits = program.log->count("ERROR: out of descriptors - a connection to", begin);
    result.scan_failures = program.log->count("ERROR: scan exception", begin);
    result.records = program.log->total(begin);
    std::uint64_t kept_after = 0;
    for (Connection* keeper : keepers) kept_after += keeper->client->received + keeper->service->received;
    int served_while_exhausted = 0;
    for (Connection* c : waiting) served_while_exhausted += c->service != nullptr;
    if (at_window_end) at_window_end();

    ::prlimit(program.pid, RLIMIT_NOFILE, &old, nullptr);
    say("  %s: soft limit %d for %.1f s: %d accept failures, %d records of a connection waiting for its outbound "
        "socket, %d scan failures, %d log records, %.2f s CPU",
        program.name.c_str(), before.lowest_free_fd, result.window, result.accept_failures, result.outbound_waits,
        result.scan_failures, result.records, result.cpu);
    // Where a descriptor freed in the window (the server's bridge that closed) an accept
    // takes it, and the connection's outbound socket meets the limit instead.
    checks.expect(result.accept_failures + result.outbound_waits >= 1,
                  program.name + ": accept or an outbound socket met the descriptor limit");
    checks.expect(served_while_exhausted == 0, program.name + ": no connection was served while out of descriptors");
    checks.expect(kept_after > kept_before, program.name + ": its pairs went on while out of descriptors");
    // With a 6 s window, 1.5 s of CPU or more counts as spinning.
    checks.expect(result.cpu < 0.25 * result.window,
                  program.name + format_text(": no spinning while out of descriptors (%.2f s CPU in %.1f s)",
                                             result.cpu, result.window));
    // The window is truncated after one is added: 6.0 s allows 3 * 7 + 4 = 25 records.
    checks.expect(result.records <= 3 * static_cast<int>(result.window + 1) + 4,
                  program.name + format_text(": no log flood while out of descriptors (%d records in %.1f s)",
                                             result.records, result.window));
    // After the old limit is back, every waiting connection must reach its service and have its
    // client end closed within 15 s.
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

void Soak::restart_across_scans_and_exhaust() {
    say("service %s stops while the server is out of descriptors", bridged_.text.c_str());
    // At 4096 bytes per 100 ms, 1200 KiB each way takes about 30 s, so this pair outlives the
    // exhaustion and is drained and judged with round 2.
    long_lived_ = &launch(clean_plan(Path::server, 1200 * 1024, 1200 * 1024, 4096));
    engine_.run_until([this] { return long_lived_->service != nullptr; }, 10);
    checks.expect(long_lived_->service != nullptr, "the long-lived pair through the bridge started");
    std::string stale = "INFO: detected stale ipv6-only port " + std::to_string(port_bridged);
    bool stale_while_exhausted = false;
    // The server is exhausted through the wildcard port, whose service stays up, while the bridged
    // port's service stops inside the window; the stale record must appear before the limit goes
    // back up.
    Exhaustion server = exhaust(
        server_, Path::wildcard, 6,
        [this] {
            engine_.close_service(bridged_.text);
            faults_["service stopped across scans"]++;
        },
        [&] { stale_while_exhausted = server_.log->count(stale) > 0; });
    checks.expect(stale_while_exhausted,
                  "tarvexserver: the bridge of the stopped service let go of its port while out of descriptors");
    scan_failures_ = server.scan_failures;
    accept_failures_server_ = server.accept_failures;
    exhaustion_cpu_server_ = server.cpu;

    bool went_stale = engine_.run_until([&] { return server_.log->count(stale) > 0; }, 10);
    checks.expect(went_stale, "the bridge of the stopped service went stale");
    // Counting the found records now lets wait_for_bridge_back tell a new opening from the earlier
    // ones.
    bridge_founds_ = server_.log->count("INFO: found new ipv4-only port " + std::to_string(port_bridged));
    // With the bridge gone, a connection to its port must be refused; its client end gets 5 s to
    // close.
    Connection& gone = probe_refused(via_server_);
    engine_.run_until([&] { return gone.client->state == EndState::closed; }, 5);
    say("  bridge closed as stale; the service stays away through round 2");

    // The client is exhausted on its own, with a 5 s window and no service change.
    Exhaustion client = exhaust(client_, Path::client, 5);
    accept_failures_client_ = client.accept_failures;
    exhaustion_cpu_client_ = client.cpu;
}

void Soak::round_two() {
    ::close(ignored_holder_);  // the port stays on the ignore list while it stays IPv4-only
    double load = config_.round_seconds;
    say("round 2: the client only, %.0f s, while the bridge is gone", load);
    run_load(false, true, load);
    drain_and_judge("round 2", 40);
    long_lived_ = nullptr;  // judged with the round
    measure("round 2");
}

void Soak::wait_for_bridge_back() {
    std::string found = "INFO: found new ipv4-only port " + std::to_string(port_bridged);
    // An unchanged count of found records shows that the bridge did not reopen while its service
    // was stopped.
    checks.expect(server_.log->count(found) == bridge_founds_, "the bridge stayed away while its service did");
    engine_.reopen_service(bridged_.text);
    bool back = engine_.run_until([&] { return server_.log->count(found) > bridge_founds_; }, 5);
    checks.expect(back, "the bridge came back at the scan after the service did");
    launch(clean_plan(Path::server, 77777, 88888));
    drain_and_judge("bridge back", 15);
}

void Soak::round_three(int extra) {
    // Extra rounds are numbered on from 3: extra 1 is round 4.
    std::string name = extra == 0 ? "round 3" : "round " + std::to_string(3 + extra);
    say("%s: both programs, %.0f s, with a reset storm and an idle flood", name.c_str(), config_.round_seconds);
    bool stormed = false, flooded = false;
    // This is round one without the service restart: the storm comes at 40% and the flood at 60%
    // of the round.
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

}  // namespace soak
