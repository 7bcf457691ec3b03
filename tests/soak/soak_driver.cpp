// tarvex_soak: the fault soak of both programs at once. It runs the services, starts
// tarvexserver and tarvexclient, drives hundreds of concurrent connections through
// each, injects faults, and checks that every byte of every connection that both ends
// closed cleanly arrived in order both ways. tests/soak/soak.sh runs it inside a private
// network namespace (where "soakpeer" resolves to ::1 and fd00::1 is on lo).
//
// Topology (ports are fixed: the namespace is private and empty):
//   via server:   driver -> [::1]:P  -> tarvexserver -> 127.0.0.1:P  (driver's IPv4 service)
//   via wildcard: driver -> [::1]:W or [fd00::1]:W -> tarvexserver -> 127.0.0.1:W (service on 0.0.0.0)
//   via client:   driver -> 127.0.0.1:L -> tarvexclient -> soakpeer:R = [::1]:R (IPv6 service)
//   ignored:      127.0.0.1:Q listens; [::1]:Q is held (bound, not listening), so its
//                 bridge cannot open and Q goes on the ignore list.
//
// Every connection starts with a 16-byte header naming it; both directions then carry
// a pattern derived from the connection and direction, checked byte by byte at its
// offset, and digested on both sides. What each connection does (sizes, who half-closes
// first, resets, vanishing, idling, pacing) is drawn from a seeded generator.

#include "soak.h"

int main(int argc, char** argv) {
    soak::Config config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--server") {
            config.server_binary = value;
        } else if (flag == "--client") {
            config.client_binary = value;
        } else if (flag == "--work-dir") {
            config.work_dir = value;
        } else if (flag == "--seed") {
            config.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (flag == "--round-seconds") {
            config.round_seconds = std::atof(value.c_str());
        } else if (flag == "--extra-rounds") {
            config.extra_rounds = std::atoi(value.c_str());
        } else if (flag == "--concurrency") {
            config.concurrency = std::atoi(value.c_str());
        } else if (flag == "--holds") {
            config.holds = std::atoi(value.c_str());
        } else if (flag == "--launch-rate") {
            config.launch_rate = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (config.server_binary.empty() || config.client_binary.empty() || config.work_dir.empty()) {
        std::fprintf(stderr,
                     "usage: tarvex_soak --server BIN --client BIN --work-dir DIR [--seed N] [--round-seconds S]\n"
                     "                   [--extra-rounds N] [--concurrency C] [--launch-rate R] [--holds H]\n"
                     "Run inside a private network namespace where soakpeer resolves to ::1 and fd00::1 is on lo.\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    soak::Soak soak(config);
    return soak.run();
}
