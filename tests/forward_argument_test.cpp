// The client's argument LOCALPORT:HOST:REMOTEPORT.

#include "client/forward_argument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace tarvex {
namespace {

// A port outside the TCP range: kept whole, with no number to use.
PortArgument beyond(const char* decimal) {
    return {decimal, std::nullopt};
}
PortArgument port(int number) {
    return {std::to_string(number), number};
}

TEST(ForwardArgument, ReadsThreeFields) {
    struct Case {
        const char* argument;
        PortArgument local_port;
        const char* host;
        PortArgument remote_port;
    };
    const Case cases[] = {
        {"8080:h:80", port(8080), "h", port(80)},
        // Blanks around a port, a sign and leading zeros are all accepted.
        {" +080 :h: 0080 ", port(80), "h", port(80)},
        {"\t1\t:h:\t2\t", port(1), "h", port(2)},
        {"-0:h:+0", port(0), "h", port(0)},
        {"000:h:65535", port(0), "h", port(65535)},
        // The range is checked only where a port is used; the value is kept whole.
        {"70000:h:65536", beyond("70000"), "h", beyond("65536")},
        {"-1:h:-080", beyond("-1"), "h", beyond("-80")},
        {"99999999999999999999:h:1", beyond("99999999999999999999"), "h", port(1)},
        {"1:h:-00099999999999999999999999", port(1), "h", beyond("-99999999999999999999999")},
        // The host is kept as given, blanks and "%" included; an empty one passes here.
        {"80::80", port(80), "", port(80)},
        {"1: my host%s :2", port(1), " my host%s ", port(2)},
        {"1:localhost:2", port(1), "localhost", port(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ForwardArgument parsed = parse_forward_argument(c.argument);
        EXPECT_EQ(parsed.local_port.decimal, c.local_port.decimal);
        EXPECT_EQ(parsed.local_port.tcp_port, c.local_port.tcp_port);
        EXPECT_EQ(parsed.remote_host, c.host);
        EXPECT_EQ(parsed.remote_port.decimal, c.remote_port.decimal);
        EXPECT_EQ(parsed.remote_port.tcp_port, c.remote_port.tcp_port);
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
