// The descriptor policy with the accept pause, through the pass in memory: descriptors
// run out at the accept, or at the outbound socket after it, while connections keep
// coming. The loop writes one record a second at most, does not spin, takes its
// listeners out of the wait meanwhile, serves again once descriptors come back and
// keeps no socket of a connection that has ended.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/connection/connection_pass.h"
#include "common/connection/descriptor_policy.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/in_memory/in_memory_test.h"
#include "tests/in_memory/pass_loop.h"

namespace tarvex {
namespace {

using test::ConnectScript;
using test::Peer;

struct Shortage {
    const char* name;
    int sockets_most;      // the listener's, and maybe one accepted connection's or two
    bool by_name;          // the client's way: each connection looks its remote up
    int offered_per_pass;  // connections that come in each pass
    // The lookup's answer comes after the wait: the accept after it in the same batch
    // finds the limit first.
    const char* first_record;
    int places;  // where descriptors run out, each about once a second
};

class AcceptPause : public test::InMemoryTest, public testing::WithParamInterface<Shortage> {
   protected:
    ConnectionPass::Outcome run() { return pass_.run(loop_); }

    Poller poller_;
    ConnectionPass pass_{poller_, [](const SystemError& failure) { log::error("failed to connect", &failure); }};
    test::PassLoop loop_{pass_};
    net::Address service_ = GetParam().by_name ? net::numeric_address(net::Family::ipv6, "::1", 9090)
                                               : net::numeric_address(net::Family::ipv4, "127.0.0.1", 9090);
};

// A connection given its target whose outbound socket finds no descriptor waits for one.
constexpr const char* waits_record = "out of descriptors - a connection to 127.0.0.1:9090 waits for its socket";

std::vector<test::Record> errors_named(const std::vector<test::Record>& records, const std::string& message) {
    std::vector<test::Record> named;
    for (const test::Record& record : records) {
        if (record.level == "ERROR" && record.message == message) named.push_back(record);
    }
    return named;
}

TEST_P(AcceptPause, OneRecordASecondNoSpinAndServedAgainWithNoSocketLeft) {
    net_.script_connects(service_.text(), ConnectScript::at_once);
    if (GetParam().by_name) {
        net_.name("remote.test", "::1");
        loop_.listen_by_name(8080, "remote.test");
    } else {
        loop_.listen(8080, service_);
    }
    net_.limit_sockets(GetParam().sockets_most);

    // Connections offered each pass, each pass taking 10 ms besides its wait.
    std::vector<Peer> offered;
    double started = net_.now();
    int passes = 0;
    bool listeners_left = false;
    while (net_.now() - started < 10.0 && passes < 1000) {
        for (int i = 0; i < GetParam().offered_per_pass; ++i) offered.push_back(net_.connect_to("127.0.0.1:8080"));
        run();
        listeners_left = listeners_left || !loop_.listeners_watched;
        net_.advance(0.01);
        ++passes;
    }
    double seconds = net_.now() - started;
    std::vector<test::Record> records = log_.records();
    std::vector<test::Record> errors;
    for (const test::Record& record : records) {
        if (record.level == "ERROR") errors.push_back(record);
    }
    ASSERT_GE(errors.size(), 1u) << "the shortage was not reported";
    EXPECT_EQ(errors[0].message, log::fill(GetParam().first_record, {"8080"}));
    // At each place where descriptors run out, a record a second at most.
    std::size_t shortage_records = 0;
    for (const char* place : {"failed to connect", "accept exception on port 8080", waits_record}) {
        std::vector<test::Record> named = errors_named(records, place);
        shortage_records += named.size();
        for (std::size_t i = 1; i < named.size(); ++i) {
            EXPECT_GE(named[i].seconds_of_day - named[i - 1].seconds_of_day, 0.999)
                << "two records within a second: " << named[i - 1].stamp << ", " << named[i].stamp;
        }
    }
    EXPECT_EQ(shortage_records, errors.size()) << "another record besides the shortage's: " << test::summarize(errors);
    EXPECT_LE(errors.size(), static_cast<std::size_t>(GetParam().places) * (static_cast<std::size_t>(seconds) + 1))
        << errors.size() << " records in " << seconds << " s";
    EXPECT_LE(passes, 40) << "the loop spun at its limit: " << passes << " passes in " << seconds << " s";
    EXPECT_TRUE(listeners_left) << "the listener stayed in the wait while accepting paused";

    // Descriptors come back: every connection still waiting is served, and none of the
    // others stays open.
    net_.limit_sockets(-1);
    auto settled = [&] {
        std::size_t relayed = net_.connects_to(service_.text()).size();
        std::size_t ended = 0;
        for (const Peer& application : offered) ended += application.closed() ? 1 : 0;
        return relayed + ended == offered.size();
    };
    test::answered_within(settled, [this] { run(); });
    EXPECT_TRUE(settled()) << net_.connects_to(service_.text()).size() << " relayed of " << offered.size();
    EXPECT_TRUE(loop_.listeners_watched);
    Peer again = net_.connect_to("127.0.0.1:8080");
    again.send("served again");
    test::answered_within(
        [&] {
            return !net_.connects_to(service_.text()).empty() &&
                   net_.connects_to(service_.text()).back().received() == "served again";
        },
        [this] { run(); }, 5);
    ASSERT_FALSE(net_.connects_to(service_.text()).empty());
    EXPECT_EQ(net_.connects_to(service_.text()).back().received(), "served again");

    // Each end goes; nothing of theirs stays open.
    for (Peer& application : offered) {
        if (!application.closed()) application.end();
    }
    again.end();
    for (Peer service : net_.connects_to(service_.text())) service.end();
    for (int i = 0; i < 10 && pass_.pairs() > 0; ++i) run();
    EXPECT_EQ(pass_.pairs(), 0u);
    EXPECT_EQ(net_.open_sockets(), 1u) << "sockets of ended connections left open";
}

INSTANTIATE_TEST_SUITE_P(
    WhereDescriptorsRunOut, AcceptPause,
    testing::Values(Shortage{"AtTheAccept", 1, false, 1, "accept exception on port %s", 1},
                    Shortage{"AtTheOutboundSocket", 2, false, 1, waits_record, 1},
                    Shortage{"AtTheAcceptWhileAFloodWaits", 1, false, 30, "accept exception on port %s", 1},
                    Shortage{"AtTheOutboundSocketWhileAFloodWaits", 2, false, 30, waits_record, 1},
                    Shortage{"AtTheLookup", 2, true, 1, "accept exception on port %s", 2},
                    Shortage{"AtTheLookupWhileAFloodWaits", 2, true, 30, "accept exception on port %s", 2},
                    Shortage{"AtTheOutboundSocketAfterTheLookup", 3, true, 1, "accept exception on port %s", 2}),
    [](const testing::TestParamInfo<Shortage>& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace tarvex
