// Fuzzes the readers of socket-diagnostics messages (dump replies, read as TCP listeners
// and as UDP service sockets; destroy reports) with buffers of arbitrary bytes and
// lengths. The input is copied into a heap block of exactly its size, so a read past the
// end is an AddressSanitizer report. The result is checked against a model that reads the
// netlink framing byte by byte (little-endian host, as on the machines that run this).

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/sock_diag_linux.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tarvex::fuzz::require;

constexpr std::size_t header_size = 16;        // nlmsghdr
constexpr std::size_t diag_record_size = 72;   // inet_diag_msg
constexpr std::size_t error_record_size = 20;  // nlmsgerr
constexpr unsigned message_done = 3;
constexpr unsigned message_error = 2;
constexpr unsigned sock_diag_by_family = 20;
constexpr unsigned tcp_listen = 10;
constexpr unsigned tcp_close = 7;  // a UDP socket that is not connected
constexpr unsigned family_inet = 2;
constexpr std::uint32_t loopback_device = 1;

// What an IPv4 listener serves of 127.0.0.1: src is its address (network order), device
// the one it is bound to (0: none).
tarvex::LocalReach model_reach(const unsigned char* src, std::uint32_t device) {
    if (device != 0 && device != loopback_device) return tarvex::LocalReach::no_listener;
    bool loopback = src[0] == 127 && src[1] == 0 && src[2] == 0 && src[3] == 1;
    bool any = src[0] == 0 && src[1] == 0 && src[2] == 0 && src[3] == 0;
    if (loopback || (any && device == loopback_device)) return tarvex::LocalReach::loopback_listener;
    return any ? tarvex::LocalReach::wildcard_listener : tarvex::LocalReach::no_listener;
}

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
unsigned u16_at(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

// inet_diag_msg: family, state, timer, retrans, then sport, dport, src[16], dst[16], if,
// cookie[2].
std::uint64_t cookie_at(const unsigned char* record) {
    return static_cast<std::uint64_t>(u32_at(record + 48)) << 32 | u32_at(record + 44);
}

enum class Outcome { more, done, parse_error, system_error };

struct Expected {
    Outcome outcome = Outcome::more;
    int system_error = 0;
    std::vector<tarvex::DiagListener> listeners;
};

// Whether a dump record is a service of the protocol: a TCP listener, or a UDP socket in
// the close state with no destination port (payload[6..7], network order).
bool model_service(const unsigned char* payload, tarvex::DiagProtocol protocol) {
    if (protocol == tarvex::DiagProtocol::tcp) return payload[1] == tcp_listen;
    return payload[1] == tcp_close && payload[6] == 0 && payload[7] == 0;
}

Expected model(const unsigned char* data, std::size_t size, tarvex::DiagProtocol protocol) {
    Expected expected;
    std::size_t offset = 0;
    while (size - offset >= header_size) {
        const unsigned char* message = data + offset;
        std::uint32_t length = u32_at(message);
        unsigned type = u16_at(message + 4);
        if (length < header_size || length > size - offset) {
            expected.outcome = Outcome::parse_error;
            return expected;
        }
        const unsigned char* payload = message + header_size;
        std::size_t payload_size = length - header_size;
        if (type == message_done) {
            int result = 0;
            if (payload_size >= 4) {
                std::uint32_t raw = u32_at(payload);
                std::memcpy(&result, &raw, sizeof result);
            }
            expected.outcome = result < 0 ? Outcome::system_error : Outcome::done;
            if (result < 0) expected.system_error = result != INT_MIN ? -result : EPROTO;
            return expected;
        }
        if (type == message_error) {
            int code = 0;
            if (payload_size >= error_record_size) {
                std::uint32_t raw = u32_at(payload);
                std::memcpy(&code, &raw, sizeof code);
            }
            expected.outcome = Outcome::system_error;
            expected.system_error = code < 0 && code != INT_MIN ? -code : EPROTO;
            return expected;
        }
        if (type == sock_diag_by_family && payload_size >= diag_record_size && model_service(payload, protocol)) {
            int port = static_cast<int>(payload[4]) << 8 | payload[5];
            // inet_diag_msg: family, state, timer, retrans, then sport, dport, src[16], dst[16], if.
            tarvex::LocalReach reach = payload[0] == family_inet ? model_reach(payload + 8, u32_at(payload + 40))
                                                                 : tarvex::LocalReach::no_listener;
            // ... then expires, rqueue, wqueue, uid and the inode at 68.
            expected.listeners.push_back({port, reach, cookie_at(payload), u32_at(payload + 68)});
        }
        std::size_t step = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
        if (step >= size - offset) break;
        offset += step;
    }
    return expected;
}

// A destroy report: the fixed part is there, the type is SOCK_DIAG_BY_FAMILY and the
// length field covers the fixed part (it may claim more than the datagram holds).
std::optional<tarvex::DestroyedSocket> destroy_model(const unsigned char* data, std::size_t size) {
    if (size < header_size + diag_record_size) return std::nullopt;
    if (u16_at(data + 4) != sock_diag_by_family || u32_at(data) < header_size + diag_record_size) return std::nullopt;
    const unsigned char* record = data + header_size;
    return tarvex::DestroyedSocket{record[0], record[4] << 8 | record[5], record[6] << 8 | record[7],
                                   cookie_at(record)};
}

void check_destroy_report(const unsigned char* data, std::size_t size) {
    std::optional<tarvex::DestroyedSocket> expected = destroy_model(data, size);
    std::optional<tarvex::DestroyedSocket> got = tarvex::parse_destroy_notification(data, size);
    require(got.has_value() == expected.has_value(), "destroy report read where the model reads none, or not read");
    if (!got) return;
    require(got->family == expected->family && got->source_port == expected->source_port &&
                got->destination_port == expected->destination_port && got->cookie == expected->cookie,
            "destroy report differs from the model");
}

// One dump reply read as `protocol`'s against the model.
void check_dump_reply(const unsigned char* buffer, std::size_t size, tarvex::DiagProtocol protocol) {
    Expected expected = model(buffer, size, protocol);
    std::vector<tarvex::DiagListener> listeners{
        {7, tarvex::LocalReach::wildcard_listener, 1, 0}};  // appended to, never replaced
    Outcome outcome;
    int system_error = 0;
    try {
        outcome = tarvex::parse_sock_diag_reply(buffer, size, listeners, protocol) == tarvex::DiagReplyStatus::done
                      ? Outcome::done
                      : Outcome::more;
    } catch (const tarvex::ParseError&) {
        outcome = Outcome::parse_error;
    } catch (const tarvex::SystemError& failure) {
        outcome = Outcome::system_error;
        system_error = failure.system_error();
    }
    require(outcome == expected.outcome, "outcome differs from the model");
    require(system_error == expected.system_error,
            "kernel error " + std::to_string(system_error) + ", model " + std::to_string(expected.system_error));
    require(!listeners.empty() && listeners.front().port == 7 &&
                listeners.front().reach == tarvex::LocalReach::wildcard_listener,
            "listeners found before were changed");
    if (outcome == Outcome::done || outcome == Outcome::more) {
        require(listeners.size() == expected.listeners.size() + 1, "listener count differs from the model");
        for (std::size_t i = 0; i < expected.listeners.size(); ++i) {
            const tarvex::DiagListener& got = listeners[i + 1];
            require(got.port == expected.listeners[i].port && got.reach == expected.listeners[i].reach &&
                        got.cookie == expected.listeners[i].cookie && got.inode == expected.listeners[i].inode,
                    "listener " + std::to_string(i) + " differs from the model");
            require(got.port >= 0 && got.port <= 65535, "port out of range");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: nothing past the reply is addressable.
    std::unique_ptr<unsigned char[]> reply(new unsigned char[size == 0 ? 1 : size]);
    if (size) std::memcpy(reply.get(), data, size);
    const unsigned char* buffer = size == 0 ? reply.get() + 1 : reply.get();

    check_dump_reply(buffer, size, tarvex::DiagProtocol::tcp);
    check_dump_reply(buffer, size, tarvex::DiagProtocol::udp);
    check_destroy_report(buffer, size);
    return 0;
}
