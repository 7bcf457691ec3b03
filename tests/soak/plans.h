#pragma once

// What each connection does (sizes, who half-closes first, resets, vanishing, idling,
// pacing), drawn from a seeded generator.

#include "basics.h"

namespace soak {

enum class Path { server, wildcard, outside, client };
inline const char* path_name(Path path) {
    switch (path) {
        case Path::server: return "server";
        case Path::wildcard: return "server-wildcard";
        case Path::outside: return "server-from-fd00::1";
        case Path::client: return "client";
    }
    return "?";
}
inline bool through_server(Path path) {
    return path != Path::client;
}

enum class Mode { duplex, request_response, server_first };

enum class Fault {
    none,
    reset_by_client,              // the client end resets while sending
    reset_by_client_after_close,  // ... after it half-closed, while receiving
    reset_by_service,             // the service end resets while sending
    vanish_client,                // the client end closes while data still comes to it
    vanish_service,               // the service end closes while data still comes to it
    instant_close,                // connect, close at once
    instant_reset,                // connect, reset at once (before the program accepts)
    abort_connecting,             // close while the connect is still going on
};
inline const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::none: return "clean";
        case Fault::reset_by_client: return "reset by client";
        case Fault::reset_by_client_after_close: return "reset by client after half-close";
        case Fault::reset_by_service: return "reset by service";
        case Fault::vanish_client: return "client vanished mid-stream";
        case Fault::vanish_service: return "service vanished mid-stream";
        case Fault::instant_close: return "open and close at once";
        case Fault::instant_reset: return "reset before accept";
        case Fault::abort_connecting: return "closed while connecting";
    }
    return "?";
}
inline bool is_instant(Fault fault) {
    return fault == Fault::instant_close || fault == Fault::instant_reset || fault == Fault::abort_connecting;
}
inline bool faulted_by_client(Fault fault) {
    return fault == Fault::reset_by_client || fault == Fault::reset_by_client_after_close ||
           fault == Fault::vanish_client;
}
inline bool faulted_by_service(Fault fault) {
    return fault == Fault::reset_by_service || fault == Fault::vanish_service;
}

struct Plan {
    std::uint64_t id = 0;
    Path path = Path::server;
    Mode mode = Mode::duplex;
    Fault fault = Fault::none;
    std::uint64_t up = 0;    // client -> service payload bytes
    std::uint64_t down = 0;  // service -> client payload bytes
    std::uint64_t fault_at = 0;
    double idle_seconds = 0;                // the client waits this long before its header
    std::uint64_t pace = 0;                 // bytes per 100 ms for each sender; 0: as fast as it goes
    double pause_reading_at_fraction = -1;  // the service stops reading for a while
    double pause_seconds = 0;
    bool may_refuse = false;      // started where the far service may be gone
    bool expect_refused = false;  // a probe: connecting must fail
};

inline std::uint64_t draw_size(std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0, 1);
    double pick = unit(random);
    auto between = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    if (pick < 0.04) return 0;
    if (pick < 0.14) return between(1, 16);
    if (pick < 0.58) return between(17, 64 * 1024);
    if (pick < 0.87) return between(64 * 1024, 1024 * 1024);
    if (pick < 0.985) return between(1024 * 1024, 8 * 1024 * 1024);
    return between(8 * 1024 * 1024, 24 * 1024 * 1024);
}

}  // namespace soak
