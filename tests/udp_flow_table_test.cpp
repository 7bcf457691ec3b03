// The book of UDP flows: which flow a datagram belongs to, the idle ends, and who gives
// way at the limits.

#include "common/connection/udp_flow_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

using Id = UdpFlowTable::Id;

// A client of network 2001:db8:0:<network>::/64, address <host> in it, on bridged port 53.
FlowKey client(int network, int host, int port = 4000, int bridge_port = 53) {
    // The first eight bytes are the /64 prefix: clients with the same `network` share one network
    // for the per-network limit, while each `network` value is a /64 of its own; `host` goes in
    // the last byte.
    FlowKey key;
    key.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, static_cast<std::uint8_t>(network)};
    key.address[15] = static_cast<std::uint8_t>(host);
    key.port = port;
    key.bridge_port = bridge_port;
    return key;
}

// Only the last address byte and the port are set, so every such client has the same address and
// they differ by port alone, the case LoopbackIsOneNetwork counts as a single network.
FlowKey loopback_client(int port) {
    FlowKey key;
    key.address[15] = 1;
    key.port = port;
    key.bridge_port = 53;
    return key;
}

// {30, 180} are the idle times of an unanswered and an answered flow, as the FlowIdleEnd cases
// below show; {100, 100} are the flows the whole table and each /64 may hold, far more than this
// test adds, so nothing gives way here.
TEST(UdpFlowTable, EachClientAddressPortAndBridgedPortIsAFlowOfItsOwn) {
    UdpFlowTable table({30, 180}, {100, 100});
    Id first = table.add(client(1, 1), 0);
    EXPECT_EQ(table.find(client(1, 1)), first);
    FlowKey to_another_address = client(1, 1);
    // Differs from client(1, 1) only in the bridge's own address, so that address is part of the
    // flow's key as well.
    to_another_address.bridge_address[15] = 2;
    // Each key differs from client(1, 1) in one field: host, client port, bridged port and bridge
    // address; each must get a new id, giving 1 + 4 = 5 flows.
    for (const FlowKey& other : {client(1, 2), client(1, 1, 4001), client(1, 1, 4000, 54), to_another_address}) {
        EXPECT_FALSE(table.find(other).has_value());
        Id id = table.add(other, 0);
        EXPECT_NE(id, first);
        EXPECT_EQ(table.find(other), id);
    }
    EXPECT_EQ(table.size(), 5u);
    table.remove(first);
    EXPECT_FALSE(table.find(client(1, 1)).has_value());
    EXPECT_EQ(table.size(), 4u);
}

struct IdleCase {
    const char* name;
    // Whether a reply has passed on the flow, which moves it from the 30 s to the 180 s idle time.
    bool answered;
    std::vector<double> client_datagrams;  // after the first, at 0
    // The time passed to take_expired.
    double looked_at;
    bool expired;
};

class FlowIdleEnd : public testing::TestWithParam<IdleCase> {};

TEST_P(FlowIdleEnd, EndsOnlyAfterItsIdleTime) {
    const IdleCase& c = GetParam();
    UdpFlowTable table({30, 180}, {100, 100});
    Id id = table.add(client(1, 1), 0);
    // A touch with true counts as a reply from the flow's far side; false is a datagram from the
    // client.
    if (c.answered) table.touch(id, 0, true);
    for (double at : c.client_datagrams) table.touch(id, at, false);
    std::vector<Id> expired = table.take_expired(c.looked_at);
    // take_expired both returns the ids and removes the flows, as the find below confirms.
    EXPECT_EQ(!expired.empty(), c.expired);
    EXPECT_EQ(table.find(client(1, 1)).has_value(), !c.expired);
}

// The bound is inclusive: a flow idle exactly its time ends (30 and 180), one 0.1 s short does
// not. The one-way rows count from the last datagram: 100 + 30 = 130 ends it, 129 does not.
INSTANTIATE_TEST_SUITE_P(Cases, FlowIdleEnd,
                         testing::Values(IdleCase{"UnansweredBeforeItsTime", false, {}, 29.9, false},
                                         IdleCase{"UnansweredAtItsTime", false, {}, 30, true},
                                         IdleCase{"AnsweredOutlivesTheUnansweredTime", true, {}, 179, false},
                                         IdleCase{"AnsweredAtItsTime", true, {}, 180, true},
                                         // A one-way flow lives as long as datagrams keep coming.
                                         IdleCase{
                                             "OneWayWhileDatagramsKeepComing", false, {25, 50, 75, 100}, 129, false},
                                         IdleCase{"OneWayOnceTheyStop", false, {25, 50, 75, 100}, 130, true}),
                         [](const testing::TestParamInfo<IdleCase>& row) { return std::string(row.param.name); });

// The answered flow is older (0 against 1) but at 31 only the unanswered one has passed its idle
// time (31 - 1 = 30 ≥ 30, while 31 < 180), so expiry must look past the older answered flow.
TEST(UdpFlowTable, ExpiryPassesOverAnsweredFlowsToReachIdleUnansweredOnes) {
    UdpFlowTable table({30, 180}, {100, 100});
    Id answered = table.add(client(1, 1), 0);
    table.touch(answered, 0, true);
    Id unanswered = table.add(client(1, 2), 1);
    EXPECT_EQ(table.take_expired(31), std::vector<Id>{unanswered});
    EXPECT_EQ(table.find(client(1, 1)), answered);
}

// Per-network limit 2: network 1 holds `idle` (last touched 5) and `busy` (last touched 1), so
// `busy` is the least recently used and is the one that gives way, despite the names.
TEST(UdpFlowTable, AFullNetworkGivesUpItsIdlestFlowAndNoOtherNetworksFlow) {
    UdpFlowTable table({30, 180}, {100, 2});
    Id idle = table.add(client(1, 1), 0);
    Id other_network = table.add(client(2, 1), 0);
    Id busy = table.add(client(1, 2), 1);
    table.touch(idle, 5, false);  // now the busier of the two
    // make_room runs before the new key is added; it reports which limit was hit and removes the
    // flows it lists.
    UdpFlowTable::Room room = table.make_room(client(1, 3));
    EXPECT_TRUE(room.network_full);
    EXPECT_FALSE(room.table_full);
    EXPECT_EQ(room.given_way, std::vector<Id>{busy});
    table.add(client(1, 3), 6);
    // The flow of network 2 was older than both, yet it is untouched, since only network 1 was
    // full.
    EXPECT_EQ(table.find(client(2, 1)), other_network);
    EXPECT_EQ(table.find(client(1, 1)), idle);
    // Another /64 has room of its own.
    EXPECT_TRUE(table.make_room(client(3, 1)).given_way.empty());
}

// Table limit 3: the flows last touched at 0, 1 and 2 fill it, so a fourth gives up the one at 0
// even from another network; the size of 2 shows make_room removed it.
TEST(UdpFlowTable, AFullTableGivesUpTheIdlestFlowOfAll) {
    UdpFlowTable table({30, 180}, {3, 100});
    Id oldest = table.add(client(1, 1), 0);
    table.add(client(2, 1), 1);
    table.add(client(3, 1), 2);
    UdpFlowTable::Room room = table.make_room(client(4, 1));
    EXPECT_TRUE(room.table_full);
    EXPECT_FALSE(room.network_full);
    EXPECT_EQ(room.given_way, std::vector<Id>{oldest});
    EXPECT_EQ(table.size(), 2u);
}

TEST(UdpFlowTable, LoopbackIsOneNetworkAndABridgesFlowsCloseTogether) {
    UdpFlowTable table({30, 180}, {100, 2});
    table.add(loopback_client(1), 0);
    table.add(loopback_client(2), 0);
    // This make_room also removes one of the two loopback flows, so after the next add the table
    // holds two loopback flows on bridged port 53 and one client on 54.
    EXPECT_TRUE(table.make_room(loopback_client(3)).network_full);
    table.add(loopback_client(3), 1);
    table.add(client(1, 1, 4000, 54), 1);
    // take_bridge removes and returns every flow of bridged port 53: the two loopback flows,
    // leaving the port-54 flow alone.
    std::vector<Id> closed = table.take_bridge(53);
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.find(client(1, 1, 4000, 54)).has_value());
}

}  // namespace
}  // namespace tarvex
