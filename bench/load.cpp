// tarvex_bench_load: the load side of the relay benchmark (bench/run.sh).
//
//   serve [--shared] ADDR:PORT...      the service every load talks to (--shared: with
//                                      SO_REUSEPORT, so that several processes serve one port)
//   bulk  --to EP --dir up|down --bytes N
//   rtt   --to EP --size S --count N
//   rate  --to EP --concurrency C --seconds T [--from EP]
//                                                       (--from: the clients' address, port 0)
//   idle  --to EP --service EP --count K --rtt-count N [--used 1]
//                                                       (holds K idle pairs, then round trips)
//   stall --to EP --service EP --count N
//   hold  --to EP --count K                              (holds K established connections)
//   verify --to EP --connections C --bytes N             (echoed bytes come back intact)
//   synloss --to EP --trials N           (round trips of a pair while new connections open;
//                                         waits for a line on standard input in between)
//   burst --to EP --service EP --connections C --bursts B (C connections opened at once)
//   listen --host H --first PORT --count K                (holds K listeners that never accept)
//   churn --port P --per-second R --seconds T [--abort 1]
//         (a service of its own on 127.0.0.1:P and [::1]:P, so that no bridge serves it,
//          and R connections a second to 127.0.0.1:P, each closed at once: in order, or
//          with a reset when --abort; the service closes its side as soon as it accepts)
//
// EP is "127.0.0.1:PORT" or "[::1]:PORT". Each load prints one JSON object on standard
// output. Every wait has a deadline; a load that cannot finish reports "error".
//
// The service reads a mode byte first on every connection:
//   'e'        echo everything, the mode byte included (so a 1-byte echo is one round trip)
//   'u' N      sink N bytes (N: 8 bytes little-endian), then answer one byte 'k'
//   'd' N      source N bytes (0: without end) and keep the connection until the peer ends
//   'n'        never read again (the peer's sends pile up)
//   's'        answer the number of other open connections (8 bytes) and close
//   'r'        reset every 'n' connection (their unread bytes would hold them open),
//              answer how many (8 bytes) and close
// A connection that sends nothing stays open and idle.
//
// Here the command line; the tools every mode uses: bench/load.h; the modes: one file per
// family (bench/load_service.cpp, load_transfer.cpp, load_held.cpp, load_opening.cpp).

#include "bench/load.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex::bench;
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tarvex_bench_load serve|bulk|rtt|rate|idle|stall|hold|verify|synloss|burst|listen ...\n");
        return 2;
    }
    std::string command = argv[1];
    try {
        if (command == "serve") return serve(argc, argv);
        Options options = parse_options(argc, argv, 2);
        if (command == "bulk") return load_bulk(options);
        if (command == "rtt") return load_rtt(options);
        if (command == "rate") return load_rate(options);
        if (command == "idle") return load_idle(options);
        if (command == "hold") return load_hold(options);
        if (command == "stall") return load_stall(options);
        if (command == "verify") return load_verify(options);
        if (command == "synloss") return load_synloss(options);
        if (command == "burst") return load_burst(options);
        if (command == "listen") return load_listen(options);
        if (command == "churn") return load_churn(options);
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    } catch (const std::exception& error) {
        std::printf("{\"load\": \"%s\", \"error\": \"%s\"}\n", command.c_str(), error.what());
        return 1;
    }
}
