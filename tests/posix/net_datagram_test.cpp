// The platform layer's datagram calls that the UDP bridges stand on, over ::1 and
// 127.0.0.1: a datagram longer than the buffer is told as cut short, the address a
// datagram was sent to comes with it, a reply leaves from it, and a flow whose peer has
// no socket is refused.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;

// The bytes of ::1 in network order. Each bridge receive below must report this as the address the
// datagram was sent to.
constexpr std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Waits (bounded) for one datagram on a bridge socket.
std::optional<net::BridgeDatagram> next_on_bridge(const net::Socket& bridge, std::string& buffer) {
    // Polls instead of blocking. While receive_on_bridge returns an empty optional, the loop
    // retries every millisecond for up to two seconds, then gives nullopt. The caller's
    // ASSERT_TRUE then fails instead of the test hanging.
    for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
        if (auto got = net::receive_on_bridge(bridge, buffer.data(), buffer.size())) return got;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// The same bounded poll as next_on_bridge, for a connected flow socket.
std::optional<net::FlowDatagram> next_on_flow(const net::Socket& flow, std::string& buffer) {
    for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
        if (auto got = net::receive_on_flow(flow, buffer.data(), buffer.size())) return got;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

TEST(Datagrams, BridgeTellsWhereADatagramWentAndAnswersFromThere) {
    // Port 0 lets the system pick a free port, and local_port reads it back so the client can be
    // aimed at the bridge.
    net::Socket bridge = net::open_datagram_bridge("::1", 0);
    int port = net::local_port(bridge);
    net::Socket client = net::open_datagram_flow(net::numeric_address(Family::ipv6, "::1", port), nullptr);
    ASSERT_TRUE(net::send_on_flow(client, "question", 8));
    std::string buffer(64, '\0');
    std::optional<net::BridgeDatagram> got = next_on_bridge(bridge, buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(buffer.substr(0, got->size), "question");
    EXPECT_FALSE(got->truncated);
    // local is the address the client sent to, not the bridge's bound one. Together with the
    // nonzero interface index, it is what send_from_bridge needs to answer from that same address.
    EXPECT_EQ(got->local, loopback6);
    EXPECT_NE(got->local_interface, 0u);
    EXPECT_EQ(got->peer.port(), net::local_port(client));
    // The client is connected: it takes the answer only from the address it asked.
    ASSERT_TRUE(net::send_from_bridge(bridge, "answer", 6, got->peer, got->local, got->local_interface));
    std::string answer(64, '\0');
    std::optional<net::FlowDatagram> back = next_on_flow(client, answer);
    ASSERT_TRUE(back);
    EXPECT_EQ(answer.substr(0, back->size), "answer");
}

TEST(Datagrams, ADatagramLongerThanTheBufferIsToldAsCutShort) {
    net::Socket bridge = net::open_datagram_bridge("::1", 0);
    net::Socket client =
        net::open_datagram_flow(net::numeric_address(Family::ipv6, "::1", net::local_port(bridge)), nullptr);
    // With a 10-byte buffer, the 20-byte datagram comes back with truncated set. The 10-byte one
    // after it must come back whole, so truncation starts only above the buffer's size.
    std::string small(10, '\0');
    ASSERT_TRUE(net::send_on_flow(client, "twenty bytes of data", 20));
    std::optional<net::BridgeDatagram> cut = next_on_bridge(bridge, small);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    ASSERT_TRUE(net::send_on_flow(client, "ten bytes!", 10));
    std::optional<net::BridgeDatagram> whole = next_on_bridge(bridge, small);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->truncated) << "a datagram that fits exactly is whole";

    // The same on a flow's socket.
    ASSERT_TRUE(
        net::send_from_bridge(bridge, "twenty bytes of data", 20, whole->peer, whole->local, whole->local_interface));
    // The 20-byte reply into the same 10-byte buffer shows the flow's receive reports truncation
    // just as the bridge's does.
    std::optional<net::FlowDatagram> cut_back = next_on_flow(client, small);
    ASSERT_TRUE(cut_back);
    EXPECT_TRUE(cut_back->truncated);
}

// A batch takes what waits, each datagram with its own facts (one cut short among whole
// ones), says when the socket is empty, and sends many in order: from the bridge to one
// peer, and on a flow.
TEST(Datagrams, ABatchTakesWhatWaitsEachWithItsOwnFactsAndSendsInOrder) {
    net::Socket bridge = net::open_datagram_bridge("::1", 0);
    net::Address to_bridge = net::numeric_address(Family::ipv6, "::1", net::local_port(bridge));
    net::Socket first = net::open_datagram_flow(to_bridge, nullptr);
    net::Socket second = net::open_datagram_flow(to_bridge, nullptr);
    ASSERT_TRUE(net::send_on_flow(first, "one", 3));
    ASSERT_TRUE(net::send_on_flow(first, "twenty bytes of data", 20));
    ASSERT_TRUE(net::send_on_flow(second, "three", 5));

    // Each slot keeps at most 10 bytes, which is why the 20-byte datagram is read as "twenty byt".
    // The loop below takes the three waiting datagrams over as many receives as the batch needs.
    net::DatagramBatch batch(2, 10);
    // The batch calls return a count, with 0 meaning nothing yet. This polls until a nonzero count
    // or two seconds pass, and returns 0 on timeout so the ASSERT_GT after it fails.
    auto receive = [&](auto&& call) {
        for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
            if (std::size_t got = call()) return got;
            std::this_thread::sleep_for(1ms);
        }
        return std::size_t{0};
    };
    // bytes(index) points at the slot's data and size is the length kept, so a cut datagram yields
    // only its first 10 bytes.
    auto text = [&](std::size_t index) {
        return std::string(reinterpret_cast<const char*>(batch.bytes(index)), batch[index].size);
    };
    std::vector<std::string> taken;
    std::vector<bool> cut;
    std::vector<int> from;
    while (taken.size() < 3) {
        std::size_t got = receive([&] { return net::receive_on_bridge(bridge, batch); });
        ASSERT_GT(got, 0u) << taken.size() << " taken";
        ASSERT_LE(got, batch.slots());
        for (std::size_t index = 0; index < got; ++index) {
            taken.push_back(text(index));
            cut.push_back(batch[index].truncated);
            from.push_back(batch[index].peer.port());
            EXPECT_EQ(batch[index].local, loopback6);
        }
        // While fewer than three have been taken, datagrams still wait, so drained() must be
        // false. After the last one, a further receive returns 0 and drained() turns true.
        if (taken.size() < 3) {
            EXPECT_FALSE(batch.drained()) << "more wait";
        }
    }
    // The datagrams from first keep their sending order, and "three" from second comes after them,
    // since it was sent last.
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "twenty byt", "three"}));
    EXPECT_EQ(cut, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(from, (std::vector<int>{net::local_port(first), net::local_port(first), net::local_port(second)}));
    EXPECT_EQ(net::receive_on_bridge(bridge, batch), 0u);
    EXPECT_TRUE(batch.drained());

    // Back to the first client from where it sent to, in order; then on a flow.
    std::vector<net::OutgoingDatagram> answers = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
    net::Address peer = net::numeric_address(Family::ipv6, "::1", net::local_port(first));
    // The replies go to first's port from ::1, the address first is connected to, because a
    // connected flow takes datagrams only from its peer. The count returned is how many went out.
    ASSERT_EQ(net::send_from_bridge(bridge, answers, peer, loopback6, 0), 3u);
    // second is connected to the bridge, so these three land on the bridge socket and are read
    // back in the loop's second pass.
    ASSERT_EQ(net::send_on_flow(second, answers), 3u);
    // The first pass reads first's flow and the second reads the bridge. Each must see a, bb, ccc
    // in the order they were sent.
    for (const net::Socket* socket : {&first, &bridge}) {
        std::vector<std::string> came;
        while (came.size() < 3) {
            std::size_t got = receive([&] {
                return socket == &bridge ? net::receive_on_bridge(bridge, batch) : net::receive_on_flow(first, batch);
            });
            ASSERT_GT(got, 0u) << came.size() << " came";
            for (std::size_t index = 0; index < got; ++index) came.push_back(text(index));
        }
        EXPECT_EQ(came, (std::vector<std::string>{"a", "bb", "ccc"}));
    }
}

TEST(Datagrams, AFlowWhosePeerHasNoSocketIsRefused) {
    int port = 0;
    {
        // The socket closes at the end of the block, leaving a port number that no socket holds.
        net::Socket gone = net::bind_datagram(Family::ipv4, "127.0.0.1", 0);
        port = net::local_port(gone);
    }
    net::Socket flow = net::open_datagram_flow(net::ipv4_address({127, 0, 0, 1}, port), nullptr);
    // The send itself succeeds. The refusal comes back afterwards and shows up as an error on a
    // later receive on the connected socket.
    ASSERT_TRUE(net::send_on_flow(flow, "anyone?", 7));
    std::string buffer(16, '\0');
    bool refused = false;
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         !refused && std::chrono::steady_clock::now() < deadline;) {
        // An empty receive just waits another millisecond. Only a SystemError ends the wait, and
        // it must be the connection-refused kind.
        try {
            net::receive_on_flow(flow, buffer.data(), buffer.size());
            std::this_thread::sleep_for(1ms);
        } catch (const SystemError& failure) {
            EXPECT_TRUE(net::is_connection_refused(failure)) << failure.what();
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tarvex
