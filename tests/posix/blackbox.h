#pragma once

// Shared by the black-box tests of the real binaries: each test process enters its own
// network namespace first, runs the binary in a temporary working directory, and reads
// its log file there.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/net.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/traffic.h"

namespace tarvex::test {

// Ends a connection with a reset instead of an orderly close.
inline void reset_connection(net::Socket& socket) {
    linger abort_on_close{1, 0};
    ::setsockopt(static_cast<int>(socket.native()), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    socket.close();
}

inline std::string trace_text(const Record& record) {
    std::string text;
    for (const std::string& line : record.trace) text += line + "\n";
    return text;
}

// The records with this level and message.
inline std::vector<Record> records_named(const std::vector<Record>& records, std::string_view level,
                                         std::string_view message) {
    std::vector<Record> found;
    for (const Record& record : records) {
        if (record.level == level && record.message == message) found.push_back(record);
    }
    return found;
}

inline std::vector<std::string> messages_of(const std::vector<Record>& records) {
    std::vector<std::string> messages;
    for (const Record& record : records) messages.push_back(record.level + ": " + record.message);
    return messages;
}

// What became of a connection that the program under test could not serve.
enum class Refusal { none, ended, left_waiting };

struct Exhaustion {
    std::vector<net::Socket> held;  // connections that were served
    net::Socket refused;            // the first one that was not
    Refusal refusal = Refusal::none;
};

// Opens connections one after another, each proven by a round trip, until one is not
// served (`limit` connections at most). With descriptors exhausted, that one is either
// ended at once (the outbound side could not be had) or left waiting in the backlog
// (the accept itself failed).
inline Exhaustion exhaust_descriptors(net::Family family, const std::string& host, int port, int limit) {
    Exhaustion result;
    for (int i = 0; i < limit; ++i) {
        net::Socket connection =
            family == net::Family::ipv6 ? net::connect_ipv6_host(host, port) : net::connect_ipv4(host, port);
        std::string ping = "ping " + std::to_string(i);
        net::send_all(connection, ping.data(), ping.size());
        Received back = receive(connection, ping.size(), 2000ms);
        if (back.head == ping) {
            result.held.push_back(std::move(connection));
            continue;
        }
        result.refusal = back.timed_out ? Refusal::left_waiting : Refusal::ended;
        result.refused = std::move(connection);
        break;
    }
    return result;
}

// The gaps, in seconds, between consecutive records of the list.
inline std::vector<double> gaps_between(const std::vector<Record>& records) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < records.size(); ++i) {
        double gap = records[i].seconds_of_day - records[i - 1].seconds_of_day;
        if (gap < 0) gap += 24 * 3600;  // past midnight
        gaps.push_back(gap);
    }
    return gaps;
}

}  // namespace tarvex::test
