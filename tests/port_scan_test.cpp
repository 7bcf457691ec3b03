// The netstat listing parser, on captured Windows listings (tests/fixtures: CRLF line
// ends, heading lines, connection lines, runs of blanks, a localised system), as captured
// and as read through the system's command shell, and on single lines; and the scanner
// of a host with listener tables, which falls back to the netstat listings.

#include "server/port_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "tests/support/files.h"

namespace tarvex {
namespace {

std::filesystem::path fixture_path(const std::string& name) {
    return std::filesystem::absolute(std::filesystem::path(TARVEX_FIXTURE_DIR) / name).make_preferred();
}

std::string fixture(const std::string& name) {
    std::string text = test::read_file(fixture_path(name));
    if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
    return text;
}

// Prints a file through the system's command shell, the way netstat's output is read.
std::string print_file_command(const std::filesystem::path& file) {
#ifdef _WIN32
    return "type \"" + file.string() + "\"";
#else
    return "cat '" + file.string() + "'";
#endif
}

std::string without_carriage_returns(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

constexpr LocalReach loopback = LocalReach::loopback_listener;
constexpr LocalReach wildcard = LocalReach::wildcard_listener;

struct ListingCase {
    const char* fixture;
    bool ipv6;
    std::vector<int> ports;
    std::map<int, LocalReach> reach;
};

void PrintTo(const ListingCase& c, std::ostream* out) {
    *out << c.fixture << (c.ipv6 ? " (IPv6 filter)" : " (IPv4 filter)");
}

class ListingFixture : public testing::TestWithParam<ListingCase> {};

// Each captured listing is read as captured (CR LF line ends) and as it comes through the
// system's command shell: the bytes come back unchanged but for CR LF, code-page bytes
// included, and both give the distinct, sorted ports of the listener lines only.
TEST_P(ListingFixture, GivesDistinctSortedPortsOfListenerLinesOnly) {
    const ListingCase& c = GetParam();
    auto filter = c.ipv6 ? is_ipv6_listener_line : is_ipv4_listener_line;
    std::string raw = fixture(c.fixture);
    ASSERT_NE(raw.find("\r\n"), std::string::npos) << c.fixture << " lost its CR LF line ends";
    {
        SCOPED_TRACE("as captured");
        ListingPorts got = ports_from_listing(raw, filter);
        EXPECT_EQ(got.ports, c.ports);
        EXPECT_EQ(got.reach, c.reach);
    }
    {
        SCOPED_TRACE("through the command shell");
        std::string text = get_output(print_file_command(fixture_path(c.fixture)));
        EXPECT_EQ(text, without_carriage_returns(raw));
        ListingPorts got = ports_from_listing(text, filter);
        EXPECT_EQ(got.ports, c.ports);
        EXPECT_EQ(got.reach, c.reach);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captured, ListingFixture,
    testing::Values(
        // Repeated ports (445 on two addresses, 8080 on two loopback addresses) count once;
        // 80 sorts before 135; connection lines (5354 -> 49700, TIME_WAIT) drop out. What
        // 127.0.0.1 reaches: the listener on 127.0.0.1 itself wherever there is one (3306
        // beside an interface listener, 8080 beside 127.0.0.2), else one on 0.0.0.0; on
        // 139 (an interface address only) nothing.
        ListingCase{"netstat_tcp.txt",
                    false,
                    {7, 21, 80, 135, 139, 445, 3306, 5040, 5354, 8080, 49664},
                    {{7, wildcard},
                     {21, wildcard},
                     {80, wildcard},
                     {135, wildcard},
                     {445, wildcard},
                     {3306, loopback},
                     {5040, wildcard},
                     {5354, loopback},
                     {8080, loopback},
                     {49664, wildcard}}},
        // [fe80::1%4]:139 counts as 139; [::1] listeners count; connections drop out.
        ListingCase{"netstat_tcpv6.txt", true, {135, 139, 445, 5354, 49664}, {}},
        // Headings and connections only: an empty list, not a failure.
        ListingCase{"netstat_no_listeners.txt", false, {}, {}}, ListingCase{"netstat_no_listeners.txt", true, {}, {}},
        // An IPv4 listing read with the IPv6 filter keeps nothing, and the other way round.
        ListingCase{"netstat_tcp.txt", true, {}, {}}, ListingCase{"netstat_tcpv6.txt", false, {}, {}},
        // A Windows machine: 80 sorts before 135; 8080 on loopback and on an interface
        // counts once, and 127.0.0.1 reaches its loopback listener; 5354 has a loopback
        // listener and connections only; 139 is on an interface address only.
        ListingCase{"netstat_windows_tcp.txt",
                    false,
                    {80, 135, 139, 445, 3389, 5040, 5354, 8080, 49664},
                    {{80, wildcard},
                     {135, wildcard},
                     {445, wildcard},
                     {3389, wildcard},
                     {5040, wildcard},
                     {5354, loopback},
                     {8080, loopback},
                     {49664, wildcard}}},
        // [::1] and [fe80::...%7] listeners count; [::1] and global connections do not;
        // an IPv6 address too long for its column still parses.
        ListingCase{"netstat_windows_tcpv6.txt", true, {135, 139, 445, 3389, 49664, 49669}, {}},
        // A German system: other headings, states in code page 850 ("ABH\x99REN").
        ListingCase{"netstat_windows_tcp_de.txt",
                    false,
                    {135, 445, 9229},
                    {{135, wildcard}, {445, wildcard}, {9229, loopback}}}),
    [](const testing::TestParamInfo<ListingCase>& param_info) {
        std::string name = param_info.param.fixture;
        name = name.substr(0, name.find('.')) + (param_info.param.ipv6 ? "_ipv6_filter" : "_ipv4_filter");
        return name;
    });

TEST(Listing, CommandTheShellCannotRunGivesNoPorts) {
    std::string text = get_output("tarvex-no-such-command-7f3a");
    EXPECT_EQ(ports_from_listing(text, is_ipv4_listener_line).ports, std::vector<int>{}) << text;
}

TEST(Listing, ReachOfALocalAddress) {
    struct Case {
        const char* address;
        LocalReach reach;
    };
    const Case cases[] = {
        {"127.0.0.1:80", loopback},
        {"0.0.0.0:80", wildcard},
        // Other loopback addresses are other services: 127.0.0.1 does not reach them.
        {"127.0.0.2:80", LocalReach::no_listener},
        {"127.1.0.1:80", LocalReach::no_listener},
        {"192.0.2.1:80", LocalReach::no_listener},
        // Only the whole host counts: these merely start or end like the two that do.
        {"127.0.0.10:80", LocalReach::no_listener},
        {"10.0.0.0:80", LocalReach::no_listener},
        {"[::]:80", LocalReach::no_listener},
        {"[::1]:80", LocalReach::no_listener},
    };
    for (const Case& c : cases) EXPECT_EQ(reach_of_listing_address(c.address), c.reach) << c.address;
}

TEST(Listing, ListenerOn127001TakesPrecedenceInAnyOrder) {
    // One port, listeners in either order: the one on 127.0.0.1 is what 127.0.0.1 reaches.
    for (const char* listing : {"TCP 0.0.0.0:80 0.0.0.0:0 LISTENING\nTCP 127.0.0.1:80 0.0.0.0:0 LISTENING\n",
                                "TCP 127.0.0.1:80 0.0.0.0:0 LISTENING\nTCP 0.0.0.0:80 0.0.0.0:0 LISTENING\n",
                                "TCP 192.0.2.1:80 0.0.0.0:0 LISTENING\nTCP 127.0.0.1:80 0.0.0.0:0 LISTENING\n"}) {
        EXPECT_EQ(ports_from_listing(listing, is_ipv4_listener_line).reach, (std::map<int, LocalReach>{{80, loopback}}))
            << listing;
    }
    EXPECT_EQ(ports_from_listing("TCP 127.0.0.2:80 0.0.0.0:0 LISTENING\nTCP 0.0.0.0:80 0.0.0.0:0 LISTENING\n",
                                 is_ipv4_listener_line)
                  .reach,
              (std::map<int, LocalReach>{{80, wildcard}}));
}

TEST(Listing, EmptyOutputGivesNoPorts) {
    EXPECT_EQ(ports_from_listing("", is_ipv4_listener_line).ports, std::vector<int>{});
    EXPECT_EQ(ports_from_listing("\n\n", is_ipv6_listener_line).ports, std::vector<int>{});
}

TEST(Listing, TruncatedListenerLineFailsTheScan) {
    // The listing ends inside a listener line: two fields, which is a malformed kept line.
    try {
        ports_from_listing(fixture("netstat_tcp_truncated.txt"), is_ipv4_listener_line);
        FAIL() << "a kept line with two fields was accepted";
    } catch (const ParseError& failure) {
        EXPECT_NE(std::string(failure.what()).find("0.0.0.0:49665"), std::string::npos) << failure.what();
    }
}

TEST(Listing, KeptLineWithBadAddressFailsTheScan) {
    for (const char* listing : {"  TCP    0.0.0.0            0.0.0.0:0              LISTENING\n",
                                "  TCP    0.0.0.0:http       0.0.0.0:0              LISTENING\n"}) {
        EXPECT_THROW(ports_from_listing(listing, is_ipv4_listener_line), ParseError) << listing;
    }
}

TEST(Listing, PortOutsideTheTcpRangeIsListedNotAFailure) {
    // Its bridge fails to open and the port goes on the ignore list; the scan stands.
    std::string listing =
        "  TCP    0.0.0.0:99999999999999999999   0.0.0.0:0   LISTENING\n"
        "  TCP    0.0.0.0:-1                     0.0.0.0:0   LISTENING\n"
        "  TCP    0.0.0.0:+80                    0.0.0.0:0   LISTENING\n";
    EXPECT_EQ(ports_from_listing(listing, is_ipv4_listener_line).ports, (std::vector<int>{-1, 80, INT_MAX}));
}

TEST(Filters, KeepListenerLinesAndDropTheRest) {
    struct Case {
        const char* line;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = {
        {"  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING", true, false},
        {"  TCP    127.0.0.1:5354         0.0.0.0:0              LISTENING", true, false},
        {"  TCP    127.0.0.1:5354         127.0.0.1:49700        ESTABLISHED", false, false},
        {"  TCP    [::]:135               [::]:0                 LISTENING", false, true},
        {"  TCP    [::1]:5354             [::]:0                 LISTENING", false, true},
        {"  TCP    [::1]:5354             [::1]:49710            ESTABLISHED", false, false},
        {"  Proto  Local Address          Foreign Address        State", false, false},
        {"Active Connections", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_ipv4_listener_line(c.line), c.ipv4) << c.line;
        EXPECT_EQ(is_ipv6_listener_line(c.line), c.ipv6) << c.line;
    }
}

TEST(Parse, TakesTheSecondFieldWhateverTheBlanks) {
    struct Case {
        const char* line;
        const char* address;
    };
    const Case cases[] = {
        {"  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING", "0.0.0.0:135"},
        {"TCP 0.0.0.0:80 0.0.0.0:0 LISTENING", "0.0.0.0:80"},
        {"TCP   0.0.0.0:81     0.0.0.0:0", "0.0.0.0:81"},          // odd runs: 3 and 5 blanks
        {"TCP       0.0.0.0:82 x", "0.0.0.0:82"},                  // 7 blanks; exactly three fields
        {"\t TCP  [::]:445   [::]:0  LISTENING  \r", "[::]:445"},  // tab, CR and blanks at the ends
        {"  TCP    [fe80::1%4]:139        [::]:0                 LISTENING", "[fe80::1%4]:139"},
    };
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        lines.push_back(c.line);
        expected.push_back(c.address);
    }
    EXPECT_EQ(parse(lines), expected);
    EXPECT_EQ(parse({}), std::vector<std::string>{});
}

TEST(Parse, LineWithFewerThanThreeFieldsFails) {
    for (const char* line : {"TCP 0.0.0.0:80", "  TCP    0.0.0.0:80      ", "0.0.0.0:80", "", "   "}) {
        EXPECT_THROW(parse({"TCP 0.0.0.0:1 0.0.0.0:0", line}), ParseError) << '"' << line << '"';
    }
}

TEST(GetPort, ReadsTheTextAfterTheLastColon) {
    struct Case {
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"0.0.0.0:135", 135},
        {"127.0.0.1:5354", 5354},
        {"[::]:0", 0},
        {"[::1]:65535", 65535},
        {"[fe80::1%4]:139", 139},
        {"[2001:db8::10]:445", 445},
        {"0.0.0.0:00080", 80},
        // A whole number with a sign, or of any length; its range is checked where it is bound.
        {"0.0.0.0:+80", 80},
        {"0.0.0.0:-1", -1},
        {"0.0.0.0:65536", 65536},
        {"0.0.0.0:000000000000000000000443", 443},
        {"0.0.0.0:2147483647", INT_MAX},
        {"0.0.0.0:99999999999999999999", INT_MAX},
        {"0.0.0.0:-99999999999999999999", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(get_port(c.address), c.port) << c.address;
}

TEST(GetPort, AddressWithoutDecimalPortFails) {
    for (const char* address :
         {"0.0.0.0", "", "0.0.0.0:", "0.0.0.0:http", "0.0.0.0:80x", "[::]:0x50", "[::]", "0.0.0.0:+", "0.0.0.0:-",
          "0.0.0.0:+-1", "0.0.0.0:--1", "0.0.0.0: 80", "0.0.0.0:8 0", "0.0.0.0:1e3"}) {
        EXPECT_THROW(get_port(address), ParseError) << address;
    }
}

// --- the tables or the netstat listings ---------------------------------------------

class TablesOrListings : public testing::Test {
   protected:
    void SetUp() override { log::logging_setup("DEBUG", log_file_.string()); }
    void TearDown() override { log::logging_reset(); }

    int records(const std::string& message) {
        return test::count_records(test::read_records(log_file_), "ERROR", message);
    }

    const ListeningPorts from_tables{{80}, {}, {{80, wildcard}}};
    const ListeningPorts from_listings{{81}, {}, {{81, wildcard}}};
    int table_reads = 0;
    int listing_reads = 0;
    bool tables_fail = false;
    std::function<ListeningPorts()> tables = [this] {
        ++table_reads;
        if (tables_fail) throw SystemError("GetExtendedTcpTable IPv4", 50);
        return from_tables;
    };
    std::function<ListeningPorts()> listings = [this] {
        ++listing_reads;
        return from_listings;
    };
    test::TempDir dir_;
    std::filesystem::path log_file_ = dir_ / "scanner.log";
};

TEST_F(TablesOrListings, TablesThatCanBeReadAreScannedEverySecond) {
    PortScanner scanner = scanner_preferring_tables(tables, listings);
    EXPECT_EQ(scanner.period_seconds, 1.0);
    EXPECT_EQ(scanner.list(), from_tables);
    EXPECT_EQ(scanner.list(), from_tables);
    EXPECT_EQ(listing_reads, 0);
    EXPECT_EQ(table_reads, 3) << "one read to try them, one per scan";
}

TEST_F(TablesOrListings, HostWithoutTablesScansTheListingsEvery60SecondsAndSaysSoOnce) {
    tables_fail = true;
    PortScanner scanner = scanner_preferring_tables(tables, listings);
    EXPECT_EQ(scanner.period_seconds, 60.0);
    EXPECT_EQ(scanner.list(), from_listings);
    EXPECT_EQ(scanner.list(), from_listings);
    EXPECT_EQ(table_reads, 1) << "the tables are tried once";
    EXPECT_EQ(records("cannot read the TCP tables - scanning with netstat every 60 seconds"), 1);
}

TEST_F(TablesOrListings, ScanWhoseTablesFailReadsTheListingsAndSaysSoOnce) {
    PortScanner scanner = scanner_preferring_tables(tables, listings);
    tables_fail = true;
    EXPECT_EQ(scanner.list(), from_listings);
    EXPECT_EQ(scanner.list(), from_listings);
    tables_fail = false;
    EXPECT_EQ(scanner.list(), from_tables) << "the tables are tried again at each scan";
    EXPECT_EQ(scanner.period_seconds, 1.0);
    EXPECT_EQ(records("cannot read the TCP tables - scanning with netstat instead"), 1);
}

}  // namespace
}  // namespace tarvex
