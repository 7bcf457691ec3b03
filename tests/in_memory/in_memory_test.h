#pragma once

// What the in-memory tests share: the system in memory with its check for misuses, a
// log whose records a test reads, and connections set up in memory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "tests/support/files.h"
#include "tests/support/in_memory_net.h"

namespace tarvex::test {

// The log of one test, debug records included, in a file of its own.
class RecordedLog {
   public:
    RecordedLog() { log::logging_setup("DEBUG", (dir_ / "records.log").string()); }
    ~RecordedLog() { log::logging_reset(); }
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    std::vector<Record> records() const { return read_records(dir_ / "records.log"); }
    int count(std::string_view level, std::string_view message) const {
        return count_records(records(), level, message);
    }

   private:
    TempDir dir_;
};

// The in-memory system of one test; a misuse it saw fails the test.
class InMemoryTest : public testing::Test {
   protected:
    void TearDown() override {
        for (const std::string& fault : net_.faults()) ADD_FAILURE() << fault;
    }

    InMemoryNet net_;
    RecordedLog log_;
};

// One connection of the program, with the peer at its far end.
struct AcceptedFrom {
    net::Socket socket;
    Peer application;
};

// Runs `pass` until `done` holds: `passes` times at least, and on for as long as
// `patience` of real time, while the resolver's thread may still be answering. Whether
// it held.
inline bool answered_within(const std::function<bool()>& done, const std::function<void()>& pass, int passes = 50,
                            std::chrono::seconds patience = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (int i = 0; !done() && (i < passes || std::chrono::steady_clock::now() < deadline); ++i) pass();
    return done();
}

// "127.0.0.1:8080": where a listener is bound, as InMemoryNet::connect_to takes it.
inline std::string address_of(const net::Socket& listener) {
    net::Endpoint bound = net::local_endpoint(listener);
    return net::numeric_address(bound.family, bound.host, bound.port).text();
}

inline AcceptedFrom accept_from(InMemoryNet& net, const net::Socket& listener) {
    Peer application = net.connect_to(address_of(listener));
    std::optional<net::Accepted> accepted = net::accept_waiting(listener);
    if (!accepted) throw Error("the queued connection was not accepted");
    return {std::move(accepted->connection), application};
}

// An outbound connection that completed at once, with the service at its far end.
inline AcceptedFrom connect_at_once(InMemoryNet& net, const net::Address& target) {
    net.script_connects(target.text(), ConnectScript::at_once);
    net::Connecting connecting = net::start_connect(target, "connect " + target.text());
    if (!connecting.connected) throw Error("the connect did not complete at once");
    return {std::move(connecting.socket), net.connects_to(target.text()).back()};
}

}  // namespace tarvex::test
