// A flow's replies as both programs take them (take_replies), over real loopback
// sockets: the whole ones of each batch go on together, the rest are told as unfit,
// a pass takes no more than its budget, and a refusal ends the flow.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/connection/datagram_replies.h"
#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

constexpr std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A flow's socket and the bridge it is connected to, which answers it.
class Replies : public testing::Test {
   protected:
    void answer(const std::vector<std::string>& texts) {
        std::vector<net::OutgoingDatagram> datagrams;
        for (const std::string& text : texts) datagrams.push_back({text.data(), text.size()});
        net::Address to_flow = net::numeric_address(Family::ipv6, "::1", net::local_port(flow_));
        ASSERT_EQ(net::send_from_bridge(bridge_, datagrams, to_flow, loopback6, 0), texts.size());
    }

    // One pass over the flow: the batches sent on, each as its texts, and the unfit count.
    bool take(net::DatagramBatch& batch, std::size_t most, std::size_t largest) {
        return take_replies(
            flow_, batch, outgoing_, most, largest, [&] { ++unfit_; },
            [&] {
                std::vector<std::string> texts;
                for (const net::OutgoingDatagram& datagram : outgoing_) {
                    texts.emplace_back(static_cast<const char*>(datagram.data), datagram.size);
                }
                sent_.push_back(texts);
            });
    }

    net::Socket bridge_ = net::open_datagram_bridge("::1", 0);
    net::Socket flow_ =
        net::open_datagram_flow(net::numeric_address(Family::ipv6, "::1", net::local_port(bridge_)), nullptr);
    std::vector<net::OutgoingDatagram> outgoing_;
    std::vector<std::vector<std::string>> sent_;
    int unfit_ = 0;
};

TEST_F(Replies, WholeOnesGoOnTogetherAndTheCutShortOrTooLongAreToldAsUnfit) {
    answer({"one", "twenty bytes of data", "three", "ok"});
    net::DatagramBatch batch(8, 16);
    EXPECT_TRUE(take(batch, 64, 4));
    EXPECT_EQ(sent_, (std::vector<std::vector<std::string>>{{"one", "ok"}}));
    EXPECT_EQ(unfit_, 2) << "the one cut short to the batch's 16 bytes and the one over 4";
}

TEST_F(Replies, APassTakesNoMoreThanItsBudgetAndTheNextTakesTheRest) {
    answer({"a", "b", "c", "d", "e"});
    net::DatagramBatch batch(2, 16);
    EXPECT_TRUE(take(batch, 3, 16));
    EXPECT_EQ(sent_, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
    EXPECT_TRUE(take(batch, 3, 16));
    EXPECT_EQ(sent_.back(), (std::vector<std::string>{"e"}));
    EXPECT_TRUE(take(batch, 3, 16)) << "nothing waits: the flow is still open";
    EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(Replies, ARefusedDatagramEndsTheFlow) {
    bridge_.close();
    ASSERT_TRUE(net::send_on_flow(flow_, "anyone?", 7));
    net::DatagramBatch batch(2, 16);
    bool open = true;
    for (auto deadline = std::chrono::steady_clock::now() + 2s; open && std::chrono::steady_clock::now() < deadline;) {
        open = take(batch, 64, 16);
    }
    EXPECT_FALSE(open);
    EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace tarvex
