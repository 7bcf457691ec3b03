#include "common/connection/datagram_replies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// A peer's socket as the replies meet it: each send takes as many as the script's next
// digit allows (0: no room), or fails ('x').
struct ScriptedPeer {
    std::string script;
    std::size_t step = 0;
    std::vector<std::size_t> offered;  // how many each send was offered

    std::size_t send(std::span<const net::OutgoingDatagram> batch) {
        offered.push_back(batch.size());
        char next = script.at(step++);
        if (next == 'x') throw SystemError("send", ECONNREFUSED);
        return std::min<std::size_t>(batch.size(), static_cast<std::size_t>(next - '0'));
    }
};

struct RepliesCase {
    const char* name;
    std::size_t datagrams;
    std::string script;
    std::vector<std::size_t> offered;
    std::size_t no_room;  // dropped for want of room
    int failed;           // dropped after a failed send
    bool answered;
};

TEST(SendReplies, BatchesUntilSentOrNoRoomAndAFailedSendDropsOne) {
    const RepliesCase cases[] = {
        {"all in one send", 4, "9", {4}, 0, 0, true},
        {"a batch at a time", 5, "23", {5, 3}, 0, 0, true},
        {"the rest dropped once no room is left", 5, "20", {5, 3}, 3, 0, true},
        {"no room at the first send", 3, "0", {3}, 3, 0, true},
        {"a failed send drops one, the rest go on", 4, "1x9", {4, 3, 2}, 0, 1, true},
        {"every send failed", 2, "xx", {2, 1}, 0, 2, false},
        {"nothing to send", 0, "", {}, 0, 0, false},
    };
    for (const RepliesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<net::OutgoingDatagram> datagrams(c.datagrams);
        ScriptedPeer peer{c.script, 0, {}};
        std::size_t no_room = 0;
        int failed = 0;
        bool answered = send_replies(
            datagrams, [&](std::span<const net::OutgoingDatagram> batch) { return peer.send(batch); },
            [&](std::size_t count) { no_room += count; }, [&] { ++failed; });
        EXPECT_EQ(peer.offered, c.offered);
        EXPECT_EQ(no_room, c.no_room);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(answered, c.answered);
    }
}

}  // namespace
}  // namespace tarvex
