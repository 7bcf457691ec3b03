// The relay (PairRelay) over connections in memory: bytes both ways through sends that
// take part of a chunk, the end of either side carried on while the other direction
// goes on, a reset of either side, an urgent byte, and a pair the wait cannot watch.

#include "common/connection/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/connection/connection_table.h"
#include "common/error.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/in_memory/in_memory_test.h"

namespace tarvex {
namespace {

using test::Peer;

std::string pattern(std::size_t size, char first) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return bytes;
}

// One pair in the relay: an application connected to 127.0.0.1:8080, relayed to a
// service at 127.0.0.1:9090.
class Relay : public test::InMemoryTest {
   protected:
    Relay() {
        test::AcceptedFrom accepted = test::accept_from(net_, listener_);
        test::AcceptedFrom outbound = test::connect_at_once(net_, service_address_);
        application_ = accepted.application;
        service_ = outbound.application;
        relay_.add(std::move(accepted.socket), std::move(outbound.socket));
    }

    void pass() {
        poller_.wait(1.0);
        relay_.serve();
    }
    // Passes until `done` holds, at most `most` of them; whether it held.
    bool passes_until(const std::function<bool()>& done, int most = 50) {
        for (int i = 0; i < most && !done(); ++i) pass();
        return done();
    }
    void expect_pair_gone() {
        EXPECT_EQ(relay_.size(), 0u);
        EXPECT_EQ(table_.size(), 0u);
        EXPECT_EQ(net_.open_sockets(), 1u) << "only the listener stays open";
        EXPECT_TRUE(application_.closed());
        EXPECT_TRUE(service_.closed());
    }

    Poller poller_;
    ConnectionTable table_;
    PairRelay relay_{poller_, table_};
    net::Socket listener_ = net::open_relay_listener(net::Family::ipv4, "127.0.0.1", 8080);
    net::Address service_address_ = net::numeric_address(net::Family::ipv4, "127.0.0.1", 9090);
    Peer application_;
    Peer service_;
};

TEST_F(Relay, BytesGoBothWaysThroughSendsThatTakePartOfAChunk) {
    const std::string up = pattern(250000, 'a');
    const std::string down = pattern(120000, 'A');
    service_.limit_room(1000);
    application_.limit_room(0);
    application_.send(up);
    service_.send(down);

    pass();
    EXPECT_EQ(service_.received().size(), 1000u);
    EXPECT_EQ(application_.unread(), up.size() - max_chunk) << "a source is read on while its chunk waits";
    EXPECT_EQ(application_.received().size(), 0u);
    EXPECT_EQ(service_.unread(), down.size() - max_chunk);

    // A little room each pass, less than a chunk, differently each way.
    EXPECT_TRUE(passes_until(
        [&] {
            service_.limit_room(7000);
            application_.limit_room(5003);
            return service_.received().size() == up.size() && application_.received().size() == down.size();
        },
        200));
    EXPECT_EQ(service_.received(), up);
    EXPECT_EQ(application_.received(), down);
    EXPECT_EQ(relay_.size(), 1u);
    EXPECT_FALSE(service_.ended());
    EXPECT_FALSE(application_.ended());
}

struct HalfClose {
    const char* name;
    bool application_first;  // else the service ends first
    const char* first_record;
    const char* second_record;
};

class RelayHalfClose : public Relay, public testing::WithParamInterface<HalfClose> {};

TEST_P(RelayHalfClose, TheEndGoesOnAndTheOtherDirectionStaysOpen) {
    Peer& first = GetParam().application_first ? application_ : service_;
    Peer& second = GetParam().application_first ? service_ : application_;
    first.send("last words");
    first.end();
    // A chunk a pass: the bytes, then the end.
    EXPECT_TRUE(passes_until([&] { return second.ended(); }, 5)) << "the end of stream did not go on";
    EXPECT_EQ(second.received(), "last words");
    EXPECT_FALSE(second.closed());
    EXPECT_FALSE(first.ended()) << "the other direction was ended too";
    EXPECT_EQ(table_.count(ConnectionState::half_closed), 1u);
    EXPECT_EQ(log_.count("DEBUG", GetParam().first_record), 1);

    second.send("the reply");
    pass();
    EXPECT_EQ(first.received(), "the reply");
    EXPECT_EQ(relay_.size(), 1u);

    second.end();
    EXPECT_TRUE(passes_until([&] { return relay_.size() == 0; }, 5));
    EXPECT_EQ(log_.count("DEBUG", GetParam().second_record), 1);
    expect_pair_gone();
    EXPECT_FALSE(first.reset_by_program());
    EXPECT_FALSE(second.reset_by_program());
    EXPECT_TRUE(poller_.empty());
}

INSTANTIATE_TEST_SUITE_P(EitherSide, RelayHalfClose,
                         testing::Values(HalfClose{"ApplicationFirst", true, "shutdown1", "shutdown2"},
                                         HalfClose{"ServiceFirst", false, "shutdown2", "shutdown1"}),
                         [](const testing::TestParamInfo<HalfClose>& test_case) { return test_case.param.name; });

struct Reset {
    const char* name;
    bool application_resets;  // else the service
    bool other_sends;         // the other side sends in the same pass
    const char* level;
    const char* record;
};

class RelayReset : public Relay, public testing::WithParamInterface<Reset> {};

TEST_P(RelayReset, EndsThePairAndClosesTheOtherSide) {
    Peer& resetting = GetParam().application_resets ? application_ : service_;
    Peer& other = GetParam().application_resets ? service_ : application_;
    // The pair has relayed before.
    application_.send("ping");
    pass();
    ASSERT_EQ(service_.received(), "ping");

    resetting.reset();
    if (GetParam().other_sends) other.send("into the void");
    pass();
    EXPECT_EQ(log_.count(GetParam().level, GetParam().record), 1) << test::summarize(log_.records());
    expect_pair_gone();
    EXPECT_TRUE(poller_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EitherSide, RelayReset,
    testing::Values(Reset{"Application", true, false, "DEBUG", "s1.recv() exception, probably closed by remote end"},
                    Reset{"Service", false, false, "DEBUG", "s2.recv() exception, probably closed by remote end"},
                    Reset{"ServiceWhileTheApplicationSends", false, true, "ERROR", "s2.send() exception"},
                    Reset{"ApplicationWhileTheServiceSends", true, true, "ERROR", "s1.send() exception"}),
    [](const testing::TestParamInfo<Reset>& test_case) { return test_case.param.name; });

// Both sides end while a chunk still waits for room: its bytes go whole before the
// close, and the close follows the last of them.
TEST_F(Relay, LastChunkBeforeBothEndsGoesWholeBeforeTheClose) {
    const std::string reply = pattern(150000, 'r');
    application_.end();
    EXPECT_TRUE(passes_until([&] { return service_.ended(); }, 5));
    application_.limit_room(4000);
    service_.send(reply);
    service_.end();
    EXPECT_TRUE(passes_until(
        [&] {
            application_.limit_room(4000);
            return relay_.size() == 0;
        },
        200));
    EXPECT_EQ(application_.received().size(), reply.size());
    EXPECT_EQ(application_.received(), reply);
    expect_pair_gone();
    EXPECT_FALSE(application_.reset_by_program());
}

// The application half-closes and then resets while the service says nothing: its side
// is then read no more, and the reset shows only as a failure; it alone ends the pair.
TEST_F(Relay, ResetAfterHalfCloseEndsThePairWhileTheServiceIsSilent) {
    application_.end();
    pass();
    ASSERT_TRUE(service_.ended());
    pass();
    EXPECT_EQ(relay_.size(), 1u) << "a silent service ended the pair";
    application_.reset();
    pass();
    EXPECT_EQ(log_.count("ERROR", "s1.send() exception"), 1) << test::summarize(log_.records());
    expect_pair_gone();
}

// With SO_OOBINLINE the urgent byte comes in line, in its place among the others; once
// read past, the socket is no longer exceptional, so the wait does not keep reporting it.
TEST_F(Relay, UrgentByteIsRelayedInItsPlace) {
    application_.send("ab");
    application_.send_urgent('!');
    application_.send("cd");
    EXPECT_TRUE(passes_until([&] { return service_.received().size() == 5; }, 10));
    EXPECT_EQ(service_.received(), "ab!cd");
    EXPECT_GE(log_.count("DEBUG", "s1 in xlist"), 1);
    EXPECT_TRUE(poller_.wait(1.0).empty()) << "still ready once everything was relayed";
}

// A pair that the wait refuses to watch (out of memory) must not stay in the relay,
// where it would never be served nor torn down.
TEST_F(Relay, PairThatCannotBeWatchedIsClosedAndNotKept) {
    test::AcceptedFrom accepted = test::accept_from(net_, listener_);
    test::AcceptedFrom outbound = test::connect_at_once(net_, service_address_);
    net_.fail_watches(1);
    EXPECT_THROW(relay_.add(std::move(accepted.socket), std::move(outbound.socket)), SystemError);
    EXPECT_EQ(relay_.size(), 1u) << "only the pair from before";
    EXPECT_EQ(table_.size(), 1u) << "the connection that could not be watched stayed in the table";
    EXPECT_TRUE(accepted.application.closed()) << "the accepted connection was left open";
    EXPECT_TRUE(outbound.application.closed());
    EXPECT_EQ(net_.open_sockets(), 3u);
}

}  // namespace
}  // namespace tarvex
