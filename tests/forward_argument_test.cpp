// The client's argument LOCALPORT:HOST:REMOTEPORT, and udp:LOCALPORT:HOST:REMOTEPORT. The
// command line around it: client_options_test.cpp.

#include "client/forward_argument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
        // A host that does not start with a bracket keeps one as an ordinary character.
        {"1:h[x]:2", port(1), "h[x]", port(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ForwardArgument parsed = parse_forward_argument(c.argument);
        EXPECT_EQ(parsed.local_port.decimal, c.local_port.decimal);
        EXPECT_EQ(parsed.local_port.tcp_port, c.local_port.tcp_port);
        EXPECT_EQ(parsed.remote_host, c.host);
        EXPECT_EQ(parsed.remote_port.decimal, c.remote_port.decimal);
        EXPECT_EQ(parsed.remote_port.tcp_port, c.remote_port.tcp_port);
        EXPECT_EQ(parsed.remote_literal, std::nullopt);
    }
}

// The colons of an IPv6 literal in brackets split nothing; the host keeps its brackets
// for the records, and the literal between them is what is connected to.
TEST(ForwardArgument, ReadsABracketedLiteral) {
    struct Case {
        const char* argument;
        PortArgument local_port;
        const char* host;
        const char* literal;
        PortArgument remote_port;
    };
    const Case cases[] = {
        {"8080:[::1]:80", port(8080), "[::1]", "::1", port(80)},
        {" 08080 :[2001:db8::1]: +5432 ", port(8080), "[2001:db8::1]", "2001:db8::1", port(5432)},
        {"1:[fe80::1%eth0]:2", port(1), "[fe80::1%eth0]", "fe80::1%eth0", port(2)},
        {"1:[::ffff:192.0.2.1]:2", port(1), "[::ffff:192.0.2.1]", "::ffff:192.0.2.1", port(2)},
        // What the brackets hold is looked at where it is used: here it is kept as given.
        {"1:[not an address]:2", port(1), "[not an address]", "not an address", port(2)},
        {"70000:[::1]:-1", beyond("70000"), "[::1]", "::1", beyond("-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ForwardArgument parsed = parse_forward_argument(c.argument);
        EXPECT_EQ(parsed.local_port, c.local_port);
        EXPECT_EQ(parsed.remote_host, c.host);
        EXPECT_EQ(parsed.remote_literal, std::optional<std::string>(c.literal));
        EXPECT_EQ(parsed.remote_port, c.remote_port);
    }
}

TEST(ForwardArgument, RejectsABracketThatIsNotAWholeHost) {
    struct Case {
        const char* argument;
        const char* said;  // part of the failure's text
    };
    const Case cases[] = {
        {"1:[::1:80", "the host \"[::1:80\" opens a bracket that does not close"},
        {"1:[]:80", "the host \"[]\" holds no IPv6 address"},
        {"1:[::1]x:80", "the host \"[::1]x\" has more than its brackets"},
        {"1:[::1]", "with 2 colon-separated fields"},
        {"1:[::1]:80:9", "with 4 colon-separated fields"},
        {"x:[::1]:80", "the local port \"x\""},
        {"1:[::1]:8O", "the remote port \"8O\""},
        {"1:[::1]: ", "the remote port \" \""},
    };
    for (const Case& c : cases) {
        try {
            parse_forward_argument(c.argument);
            ADD_FAILURE() << "accepted \"" << c.argument << "\"";
        } catch (const ParseError& failure) {
            std::string message = failure.what();
            EXPECT_EQ(message.rfind("expected LOCALPORT:HOST:REMOTEPORT", 0), 0u) << message;
            EXPECT_NE(message.find(c.said), std::string::npos) << message;
        }
    }
}

TEST(ForwardArgument, RejectsAnythingElse) {
    const char* cases[] = {
        "",        // one field
        "1:2",     // two fields
        "::1:80",  // an IPv6 literal without brackets splits into too many fields
        "1:::1:80", "8080:h:80:9",
        "a:h:80",  // not whole numbers
        "1.5:h:80", "1e3:h:80",    "0x10:h:80", "1 2:h:80", "+:h:80", "- 5:h:80", "++5:h:80",
        "80:h:",  // empty port fields
        "80:h: ",   ":h:80",       "80:h:8O",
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

TEST(ForwardArgument, AUdpPrefixAsksForUdpAndLeavesTheRestAsForTcp) {
    struct Case {
        const char* argument;
        ForwardProtocol protocol;
        PortArgument local_port;
        const char* host;
        std::optional<std::string> literal;
        PortArgument remote_port;
    };
    const Case cases[] = {
        {"udp:7777:game.example:7777", ForwardProtocol::udp, port(7777), "game.example", std::nullopt, port(7777)},
        {"udp: +07777 :h: 1 ", ForwardProtocol::udp, port(7777), "h", std::nullopt, port(1)},
        {"udp:1:[2001:db8::1]:2", ForwardProtocol::udp, port(1), "[2001:db8::1]", "2001:db8::1", port(2)},
        {"udp:1:[fe80::1%eth0]:2", ForwardProtocol::udp, port(1), "[fe80::1%eth0]", "fe80::1%eth0", port(2)},
        // What the brackets hold is read where it is used: a mapped one fails at start.
        {"udp:1:[::ffff:127.0.0.1]:2", ForwardProtocol::udp, port(1), "[::ffff:127.0.0.1]", "::ffff:127.0.0.1",
         port(2)},
        {"udp:70000:h:-1", ForwardProtocol::udp, beyond("70000"), "h", std::nullopt, beyond("-1")},
        // The TCP form is as it was; "udp" is a host there, and only the prefix is UDP's.
        {"1:udp:2", ForwardProtocol::tcp, port(1), "udp", std::nullopt, port(2)},
        {"1:[::1]:2", ForwardProtocol::tcp, port(1), "[::1]", "::1", port(2)},
        {"udp:1:udp:2", ForwardProtocol::udp, port(1), "udp", std::nullopt, port(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ForwardArgument parsed = parse_forward_argument(c.argument);
        EXPECT_EQ(parsed.protocol, c.protocol);
        EXPECT_EQ(parsed.local_port, c.local_port);
        EXPECT_EQ(parsed.remote_host, c.host);
        EXPECT_EQ(parsed.remote_literal, c.literal);
        EXPECT_EQ(parsed.remote_port, c.remote_port);
    }
}

TEST(ForwardArgument, UdpFailuresNameTheUdpForm) {
    struct Case {
        const char* argument;
        const char* names;
    };
    const Case cases[] = {
        {"udp:", "expected udp:LOCALPORT:HOST:REMOTEPORT, got \"\" with 1 colon-separated field"},
        {"udp:1:2", "expected udp:LOCALPORT:HOST:REMOTEPORT, got \"1:2\" with 2 colon-separated fields"},
        {"udp:1:h:2:3", "with 4 colon-separated fields"},
        {"udp:a:h:2", "expected udp:LOCALPORT:HOST:REMOTEPORT: the local port \"a\" is not a whole number"},
        {"udp:1:h:", "the remote port \"\" is not a whole number"},
        {"udp:1:[::1:2", "or udp:LOCALPORT:[IPV6]:REMOTEPORT: the host \"[::1:2\" opens a bracket"},
        {"udp:1:[]:2", "holds no IPv6 address between its brackets"},
        {"udp:1:[::1]x:2", "has more than its brackets"},
        // Only lower case asks for UDP: anything else is a TCP argument with four fields.
        {"UDP:1:h:2", "expected LOCALPORT:HOST:REMOTEPORT, got \"UDP:1:h:2\" with 4"},
        {"udp1:h:2", "expected LOCALPORT:HOST:REMOTEPORT: the local port \"udp1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        try {
            parse_forward_argument(c.argument);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.names), std::string::npos) << failure.what();
        }
    }
}

}  // namespace
}  // namespace tarvex
