// The client's command line around its argument: the UDP flows' options, their values
// and their places. The argument itself: forward_argument_test.cpp.

#include "client/client_options.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvex {
namespace {

TEST(ClientCommandLine, UdpOptionsSetTheFlowsIdleTimesAndLimit) {
    struct Case {
        std::vector<std::string> arguments;
        double unanswered;
        double answered;
        std::size_t limit;
    };
    // Defaults are 30 unanswered, 180 answered and 1024 flows. --udp-idle sets the answered time
    // and lowers the unanswered one only when it is below 30. The last case shows that options
    // after the forward argument are not read.
    const Case cases[] = {
        {{"udp:1:h:2"}, 30, 180, 1024},
        {{"--udp-idle", "600", "udp:1:h:2"}, 30, 600, 1024},
        // A shorter idle time shortens the unanswered one with it.
        {{"--udp-idle", "5", "udp:1:h:2"}, 5, 5, 1024},
        {{"--max-udp-flows", "1", "--udp-idle", "86400", "udp:1:h:2"}, 30, 86400, 1},
        {{"--max-udp-flows", "1000000", "udp:1:h:2", "--udp-idle", "ignored after the argument"}, 30, 180, 1000000},
    };
    for (const Case& c : cases) {
        // The trace names the first two arguments, enough to tell the cases apart.
        SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        ClientCommandLine line = parse_client_command_line(c.arguments);
        EXPECT_EQ(line.target.protocol, ForwardProtocol::udp);
        EXPECT_EQ(line.udp.idle.unanswered, c.unanswered);
        EXPECT_EQ(line.udp.idle.answered, c.answered);
        // One --max-udp-flows value sets both the total and the per-network limit.
        EXPECT_EQ(line.udp.limits.total, c.limit);
        EXPECT_EQ(line.udp.limits.per_network, c.limit);
    }
}

TEST(ClientCommandLine, RejectsBadOrMisplacedUdpOptions) {
    struct Case {
        std::vector<std::string> arguments;
        const char* names;
    };
    // Each case is matched on a substring of the error. Values take plain digits, with no sign or
    // leading space, and each range is probed one past either end. A repeated option is refused,
    // and a lone --udp-idle reports its missing value rather than the missing argument.
    const Case cases[] = {
        {{}, "got no argument"},
        {{"--udp-idle", "5"}, "got no argument"},
        {{"--udp-idle"}, "--udp-idle needs a value"},
        {{"--udp-idle", "0", "udp:1:h:2"}, "--udp-idle takes a whole number from 1 to 86400, got \"0\""},
        {{"--udp-idle", "86401", "udp:1:h:2"}, "from 1 to 86400"},
        {{"--udp-idle", "+5", "udp:1:h:2"}, "got \"+5\""},
        {{"--udp-idle", " 5", "udp:1:h:2"}, "got \" 5\""},
        {{"--max-udp-flows", "0", "udp:1:h:2"}, "--max-udp-flows takes a whole number from 1 to 1000000"},
        {{"--max-udp-flows", "1000001", "udp:1:h:2"}, "from 1 to 1000000"},
        {{"--max-udp-flows", "2", "--max-udp-flows", "2", "udp:1:h:2"}, "--max-udp-flows given twice"},
        // A TCP forward has no flows to set.
        {{"--udp-idle", "5", "1:h:2"}, "--udp-idle is for a udp: argument alone"},
        {{"--max-udp-flows", "5", "1:h:2"}, "--max-udp-flows is for a udp: argument alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        // A parse that returns fails the case; an exception other than ParseError escapes the loop
        // and fails the test.
        try {
            parse_client_command_line(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.names), std::string::npos) << failure.what();
        }
    }
}

}  // namespace
}  // namespace tarvex
