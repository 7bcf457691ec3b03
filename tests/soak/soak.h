#pragma once

// The soak: its configuration, the fixed ports of its private namespace, and the run
// itself (soak_setup.cpp: services, programs and load; soak_phases.cpp: the rounds and
// their faults; soak_report.cpp: the measures, final checks and report).

#include "engine.h"
#include "programs.h"

namespace soak {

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

    int run();

   private:
    // ---- set-up
    void start_services_and_programs();

    // ---- plans
    Plan draw_plan(Path path);
    Plan clean_plan(Path path, std::uint64_t up, std::uint64_t down, std::uint64_t pace = 0);
    const Address& target_of(Path path) const;
    Connection& launch(const Plan& plan) { return engine_.start(plan, target_of(plan.path)); }
    Connection& probe_refused(const Address& target);

    // ---- the load: keeps `concurrency` live connections per program, at most `launch_rate` new per second
    void tick();
    // A trickle that lives for most of the round: many of them at once keep hundreds of
    // pairs open in each program while the rest of the load comes and goes.
    Plan hold_plan(Path path);

    void run_load(bool server, bool client, double seconds, const std::function<void(double)>& events = nullptr);

    // Runs until every connection has ended on both sides; then judges them all.
    void drain_and_judge(const std::string& round, double seconds);

    void judge(Connection& c);

    // ---- phases
    void warm_up();

    void check_reachability(const std::string& when);

    void round_one();

    // The IPv4 service behind the bridge goes away for half a second while the load runs:
    // connections the server accepts meanwhile cannot reach it and are turned away.
    void quick_restart();

    // Connections reset by their peer before either program accepts them, in waves that
    // fit the listeners' backlog of 10 (a burst beyond it is the network stack's to turn
    // away, not the program's); the load pauses meanwhile.
    void storm();

    // Connections that connect and stay silent, as many at once as the listeners' backlog
    // holds; the programs must accept them all and go on serving the rest meanwhile.
    void flood();

    struct Exhaustion {
        int accept_failures = 0;
        int outbound_waits = 0;
        int scan_failures = 0;
        int records = 0;
        double cpu = 0;
        double window = 0;
    };

    // Lowers the soft descriptor limit of `program` to what it has open, so accept fails
    // with EMFILE, for `window` seconds, and runs `while_exhausted` (when given) once the
    // limit is down and `at_window_end` just before it goes up again; checks that the
    // pairs it has go on, that it neither spins nor floods its log, and that the
    // connections that waited are served once the limit is back.
    Exhaustion exhaust(Program& program, Path path, double window, const std::function<void()>& while_exhausted = {},
                       const std::function<void()>& at_window_end = {});

    // The service behind the bridge stops while the server is out of descriptors. Its
    // listings need no descriptor (their socket is kept), so the bridge lets go of the
    // port within the window all the same; the descriptor that frees is taken by a
    // connection that waited, which then waits for its outbound socket instead of being
    // lost. The pair that was relaying through the bridge goes on. The service comes
    // back after round 2.
    void restart_across_scans_and_exhaust();

    void round_two();

    void wait_for_bridge_back();

    void round_three(int extra);

    // After a drained round: every socket and file back to the baseline, and no pipes but
    // the few the relay keeps idle for its next chunks.
    static constexpr int idle_pipe_descriptors = 16;

    void measure(const std::string& round);

    // The bridge listeners the server has open, by its own records.
    int open_bridges();

    // The TCP sockets a program still holds, for a failure report.
    void show_sockets(const Program& program);

    void final_checks();

    void stop_programs();

    void report();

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
