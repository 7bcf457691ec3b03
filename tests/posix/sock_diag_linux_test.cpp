// Linux: the reader of the kernel's socket-diagnostics replies, on replies built here as
// the kernel frames them. The requests against real listeners: port_scan_linux_test.cpp;
// any bytes at all: tests/fuzz/fuzz_sock_diag.cpp.

#include "server/sock_diag_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "server/port_scan.h"

namespace tarvex {
namespace {

// A dump reply as the kernel frames it: one IPv4 listener on 0.0.0.0:port, then the
// dump's end, NLMSG_DONE, carrying `result` (or no result at all).
std::vector<unsigned char> fake_dump(int port, std::optional<int> result) {
    std::vector<unsigned char> reply;
    auto append = [&](const void* bytes, std::size_t size) {
        const auto* from = static_cast<const unsigned char*>(bytes);
        reply.insert(reply.end(), from, from + size);
        reply.resize(NLMSG_ALIGN(reply.size()));
    };
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_MULTI;
    inet_diag_msg record{};
    record.idiag_family = AF_INET;
    record.idiag_state = TCP_LISTEN;
    record.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
    append(&header, sizeof header);
    append(&record, sizeof record);
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_len = NLMSG_LENGTH(result ? sizeof(int) : 0);
    append(&header, sizeof header);
    if (result) append(&*result, sizeof *result);
    return reply;
}

// A dump that the kernel ended in error is a failed listing, not a complete one that
// lacks the rest of the listeners: the loop then keeps its bridges as they are.
TEST(FakeDump, EndCarryingAnErrorIsAFailedListing) {
    struct Case {
        const char* name;
        std::optional<int> result;
        int expected_error;  // 0: the dump is complete
    };
    for (const Case& c : std::vector<Case>{
             {"complete", 0, 0},
             {"no result", std::nullopt, 0},
             {"interrupted", -EINTR, EINTR},
             {"out of memory", -ENOMEM, ENOMEM},
             {"out of buffers", -ENOBUFS, ENOBUFS},
             {"no errno", INT_MIN, EPROTO},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> reply = fake_dump(8080, c.result);
        std::vector<DiagListener> listeners;
        if (c.expected_error == 0) {
            EXPECT_EQ(parse_sock_diag_reply(reply.data(), reply.size(), listeners), DiagReplyStatus::done);
            ASSERT_EQ(listeners.size(), 1u);
            EXPECT_EQ(listeners[0].port, 8080);
            EXPECT_EQ(listeners[0].reach, LocalReach::wildcard_listener);
            continue;
        }
        try {
            parse_sock_diag_reply(reply.data(), reply.size(), listeners);
            ADD_FAILURE() << "a dump ended in error was taken as complete";
        } catch (const SystemError& failure) {
            EXPECT_EQ(failure.system_error(), c.expected_error);
        }
    }
}

}  // namespace
}  // namespace tarvex
