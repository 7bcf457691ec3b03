// The client's argument LOCALPORT:HOST:REMOTEPORT.

#include "client/forward_argument.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/error.h"

namespace tarvex {
namespace {

constexpr long long saturated = std::numeric_limits<long long>::max();

TEST(ForwardArgument, ReadsThreeFields) {
    struct Case {
        const char* argument;
        long long local_port;
        const char* host;
        long long remote_port;
    };
    const Case cases[] = {
        {"8080:h:80", 8080, "h", 80},
        // Blanks around a port, a sign and leading zeros are all accepted.
        {" +080 :h: 0080 ", 80, "h", 80},
        {"\t1\t:h:\t2\t", 1, "h", 2},
        {"-0:h:+0", 0, "h", 0},
        // The range is checked only where a port is used.
        {"70000:h:80", 70000, "h", 80},
        {"-1:h:-80", -1, "h", -80},
        {"99999999999999999999999:h:1", saturated, "h", 1},
        {"1:h:-99999999999999999999999", 1, "h", -saturated},
        // The host is kept as given, blanks and "%" included; an empty one passes here.
        {"80::80", 80, "", 80},
        {"1: my host%s :2", 1, " my host%s ", 2},
        {"1:localhost:2", 1, "localhost", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ForwardArgument parsed = parse_forward_argument(c.argument);
        EXPECT_EQ(parsed.local_port, c.local_port);
        EXPECT_EQ(parsed.remote_host, c.host);
        EXPECT_EQ(parsed.remote_port, c.remote_port);
    }
}

TEST(ForwardArgument, RejectsAnythingElse) {
    const char* cases[] = {
        "",            // one field
        "1:2",         // two fields
        "::1:80",      // an IPv6 literal splits into too many fields
        "1:[::1]:80",  // so does a bracketed one
        "8080:h:80:9",
        "a:h:80",  // not whole numbers
        "1.5:h:80",
        "1e3:h:80",
        "0x10:h:80",
        "1 2:h:80",
        "+:h:80",
        "- 5:h:80",
        "++5:h:80",
        "80:h:",  // empty port fields
        "80:h: ",
        ":h:80",
        "80:h:8O",
    };
    for (const char* argument : cases) {
        try {
            parse_forward_argument(argument);
            ADD_FAILURE() << "accepted \"" << argument << "\"";
        } catch (const ParseError& failure) {
            EXPECT_NE(std::string(failure.what()).find("LOCALPORT:HOST:REMOTEPORT"), std::string::npos)
                << failure.what();
        }
    }
}

TEST(ForwardArgument, FailureNamesTheBadField) {
    try {
        parse_forward_argument("80:h:x1");
        FAIL() << "accepted a bad remote port";
    } catch (const ParseError& failure) {
        EXPECT_NE(std::string(failure.what()).find("remote port \"x1\""), std::string::npos) << failure.what();
    }
}

}  // namespace
}  // namespace tarvex
