// The soak's measures, final checks and report, and the run from start to end.

#include "soak.h"

namespace soak {

// Runs the whole soak in a fixed order and returns 0 only when no check failed, 1 otherwise. The
// baselines taken after the warm-up are what every later round's descriptor counts are measured
// against.
int Soak::run() {
    say("seed %" PRIu64 ", %.0f s rounds, %d live connections and %d/s per program", config_.seed,
        config_.round_seconds, config_.concurrency, config_.launch_rate);
    start_services_and_programs();
    check_reachability("start");
    warm_up();
    // Baselines come after warm_up, so what the programs hold once they have served some
    // connections counts as their idle state rather than as growth.
    baseline_server_ = facts_of(server_.pid);
    baseline_client_ = facts_of(client_.pid);
    baseline_bridges_ = open_bridges();
    say("baseline: server %d fds, %ld KiB; client %d fds, %ld KiB", baseline_server_.fds, baseline_server_.rss_kib,
        baseline_client_.fds, baseline_client_.rss_kib);

    round_one();
    restart_across_scans_and_exhaust();
    round_two();
    wait_for_bridge_back();
    // The bound is inclusive: extra_rounds of 2 gives three calls, with extra 0, 1 and 2.
    for (int extra = 0; extra <= config_.extra_rounds; ++extra) round_three(extra);
    final_checks();
    stop_programs();
    report();
    return checks.failed == 0 ? 0 : 1;
}

void Soak::measure(const std::string& round) {
    // Bridges opened since the baseline, as the server's log tells it; the server may hold one
    // more descriptor for each. Bridges closed since then make this negative.
    int bridge_delta = open_bridges() - baseline_bridges_;
    RoundFacts facts;
    facts.name = round;
    // A program has settled when its descriptors other than pipe ends equal the baseline's plus
    // delta, and it holds at most idle_pipe_descriptors pipe ends. Example: a baseline of 14 fds
    // with 2 pipes and a delta of 1 expects 13 non-pipe descriptors.
    auto settled = [&](const ProcessFacts& f, const ProcessFacts& baseline, int delta) {
        return f.fds - f.pipes == baseline.fds - baseline.pipes + delta && f.pipes <= idle_pipe_descriptors;
    };
    // Pairs close in the pass after their last bytes; give the programs a moment.
    engine_.run_until(
        [&] {
            facts.server = facts_of(server_.pid);
            facts.client = facts_of(client_.pid);
            return settled(facts.server, baseline_server_, bridge_delta) && settled(facts.client, baseline_client_, 0);
        },
        5);
    facts.connections = last_round_connections_;
    // Each program is checked once more on the facts the wait left behind, so a wait that timed
    // out still yields a failed check, with its sockets listed.
    for (Program* program : {&server_, &client_}) {
        bool is_server = program == &server_;
        const ProcessFacts& f = is_server ? facts.server : facts.client;
        const ProcessFacts& baseline = is_server ? baseline_server_ : baseline_client_;
        int delta = is_server ? bridge_delta : 0;
        bool ok = checks.expect(settled(f, baseline, delta),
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

// Each 'found new' record opens a bridge, and each bind/listen failure or stale-port record takes
// one away. Example: 3 found, 1 failure and 1 stale gives 1.
int Soak::open_bridges() {
    return server_.log->count("INFO: found new ipv4-only port") - server_.log->count("ERROR: bind/listen exception") -
           server_.log->count("INFO: detected stale ipv6-only port");
}

void Soak::show_sockets(const Program& program) {
    std::string command = "ss -tanpoi 2>/dev/null | grep -A1 'pid=" + std::to_string(program.pid) +
                          ",' | head -60; ls -l /proc/" + std::to_string(program.pid) + "/fd | tail -n +2";
    say("  sockets of %s:", program.name.c_str());
    // Flushed so that text already buffered on stdout comes before what the shell command prints.
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) say("  (ss found none)");
}

void Soak::final_checks() {
    check_reachability("end");
    probe_refused(via_ignored_);
    drain_and_judge("ignore list at end", 10);
    std::string ignored =
        "ERROR: bind/listen exception - adding port " + std::to_string(port_ignored) + " to ignore list";
    // The ignore-list record was already counted once at start, so a count of one now means the
    // port was not tried again.
    checks.expect(server_.log->count(ignored) == 1, "the ignored port was not tried again while it stayed IPv4-only");
    // Memory does not grow from round to round: the last loaded round against the first.
    auto loaded = [](const RoundFacts& r) { return r.name != "round 2"; };
    const RoundFacts* first = nullptr;
    const RoundFacts* last = nullptr;
    for (const RoundFacts& r : rounds_) {
        if (!loaded(r)) continue;
        if (!first) first = &r;
        last = &r;
    }
    // Needs at least two loaded rounds; with one or none there is nothing to compare.
    if (first && last && first != last) {
        for (auto [name, a, b] : {std::tuple{"tarvexserver", first->server.rss_kib, last->server.rss_kib},
                                  std::tuple{"tarvexclient", first->client.rss_kib, last->client.rss_kib}}) {
            // The allowance is an eighth of the first figure, but never under 2048 KiB: 10000 KiB
            // may reach 12048, and 40000 KiB may reach 45000.
            long allowed = a + std::max(2048L, a / 8);
            checks.expect(b <= allowed, format_text("%s: VmRSS grew from %ld KiB after %s to %ld KiB after %s", name, a,
                                                    first->name.c_str(), b, last->name.c_str()));
        }
    }
    // Each connection the judge counted as turned away must be matched by a refusal the server
    // logged; the server logging more is allowed.
    checks.expect(totals_.refused_in_window <= refusals_logged_,
                  "every connection turned away during the restart was logged by the server");
    for (Program* program : {&server_, &client_}) {
        checks.expect(still_running(*program), program->name + " is still running at the end");
    }
}

void Soak::stop_programs() {
    ::kill(server_.pid, SIGINT);
    ::kill(client_.pid, SIGINT);
    for (Program* program : {&server_, &client_}) {
        // Each program gets its own 10 s after the SIGINT sent to both, polled every 20 ms; the
        // code counts on still_running to record exited and exit_status once the process is gone.
        double deadline = now() + 10;
        while (still_running(*program) && now() < deadline) ::usleep(20000);
        // A program still running is killed and reaped, so no child is left behind, and that
        // counts as a failed check.
        if (!program->exited) {
            ::kill(program->pid, SIGKILL);
            ::waitpid(program->pid, &program->exit_status, 0);
            checks.expect(false, program->name + " did not end on Ctrl+C");
        }
    }
    checks.expect(WIFEXITED(server_.exit_status) && WEXITSTATUS(server_.exit_status) == 0,
                  "tarvexserver ends with success on Ctrl+C");
    // The client passes with any exit code, as long as it exited normally and logged the
    // unhandled-exception record exactly once.
    checks.expect(WIFEXITED(client_.exit_status) && client_.log->count("CRITICAL: unhandled exception") == 1,
                  "tarvexclient ends through its failure hook on Ctrl+C, exactly once");
}

// Prints the totals gathered by judge and the rounds, the per-round descriptor and memory figures,
// each log's histogram and the failed checks; it decides nothing itself.
void Soak::report() {
    std::printf("\n==== soak figures (seed %" PRIu64 ") ====\n", config_.seed);
    std::printf("connections: %d (at most %d at once through the server, %d through the client)\n", totals_.connections,
                peak_server_live_, peak_client_live_);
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
            // DEBUG records seen only once are left out; every other record is listed with its
            // count.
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

}  // namespace soak
