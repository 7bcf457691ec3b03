// tarvexserver's command line: what each argument list runs, with which settings, and
// what is refused (nothing is guessed: a refused line starts nothing).

#include "server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/os/net.h"

namespace tarvex {
namespace {

// Parses the text as a numeric IPv6 address with port 0 and returns its 16 octets, in the same
// form the prefixes and contains() work with.
std::array<std::uint8_t, 16> octets(const std::string& text) {
    return net::numeric_address(net::Family::ipv6, text, 0).ipv6_octets();
}

// Builds the Ipv6Prefix the parser is expected to produce. The third field is the text as written,
// so "2001:db8::1" at length 128 carries no "/128", which is how the --allow case below expects it
// stored.
Ipv6Prefix prefix(const std::string& address, int length, const std::string& text) {
    return {octets(address), length, text};
}

// Each accepted argument list is parsed, and the whole result is checked: the command, every
// bridge setting, the client list and the unset loop count.
TEST(ServerOptions, EachAcceptedLineRunsItsCommandWithItsSettings) {
    // A default BridgeSettings in a case means that no bridge option may change anything. The
    // clients field is filled only by --source-address.
    struct Case {
        std::vector<std::string> arguments;
        ServerCommand command;
        BridgeSettings bridge;
        std::vector<std::string> clients;
    };
    // Expected from two --exclude options and one --only. The ranges of both --exclude options are
    // joined in the order given, a single port n becomes {n, n}, and 8000-8099 keeps both ends,
    // which are inclusive.
    BridgeSettings ports;
    ports.ports.excluded = {{25, 25}, {3306, 3306}, {8000, 8099}, {9000, 9000}};
    ports.ports.only = {{1, 65535}};
    // Three --allow prefixes, kept in command-line order, beside one --max-per-network.
    BridgeSettings clients;
    clients.allowed = {prefix("fd00::", 8, "fd00::/8"), prefix("2001:db8::1", 128, "2001:db8::1"),
                       prefix("::", 0, "::/0")};
    clients.max_per_network = 50;
    // From "80,25:v1" and then "443:v2,80:v2". A port without a suffix gets v2, and port 80 named
    // again with the same version stays a single entry at its first place. So the order is 80, 25,
    // 443.
    BridgeSettings proxy;
    proxy.proxy_ports = {{80, ProxyVersion::v2}, {25, ProxyVersion::v1}, {443, ProxyVersion::v2}};
    BridgeSettings udp;
    // --udp-idle, --max-udp-flows and --max-udp-flows-per-network land in these three fields, and
    // the trailing --plan still switches the command.
    udp.udp_idle_seconds = 600;
    udp.max_udp_flows = 5000;
    udp.max_udp_flows_per_network = 8;
    // Every word after --source-address becomes a client verbatim, even "nonsense", so the parser
    // does not judge client text. -h or --help wins over a --plan given with it, and --plan may
    // stand anywhere among the bridge options without changing them.
    const Case cases[] = {
        {{}, ServerCommand::serve, {}, {}},
        {{"--plan"}, ServerCommand::plan, {}, {}},
        {{"-h"}, ServerCommand::help, {}, {}},
        {{"--help", "--plan"}, ServerCommand::help, {}, {}},
        {{"--version"}, ServerCommand::show_version, {}, {}},
        {{"--source-address", "fd00::1", "[::1]", "nonsense"},
         ServerCommand::source_address,
         {},
         {"fd00::1", "[::1]", "nonsense"}},
        {{"--exclude", "25,3306,8000-8099", "--only", "1-65535", "--exclude", "9000"}, ServerCommand::serve, ports, {}},
        {{"--exclude", "25,3306,8000-8099", "--plan", "--only", "1-65535", "--exclude", "9000"},
         ServerCommand::plan,
         ports,
         {}},
        {{"--allow", "fd00::/8", "--max-per-network", "50", "--allow", "2001:db8::1", "--allow", "::/0"},
         ServerCommand::serve,
         clients,
         {}},
        {{"--proxy-protocol", "80,25:v1", "--proxy-protocol", "443:v2,80:v2"}, ServerCommand::serve, proxy, {}},
        {{"--udp-idle", "600", "--max-udp-flows", "5000", "--max-udp-flows-per-network", "8", "--plan"},
         ServerCommand::plan,
         udp,
         {}},
    };
    for (const Case& c : cases) {
        std::string line;
        // The joined line names the failing case in the gtest trace.
        for (const std::string& argument : c.arguments) line += argument + " ";
        SCOPED_TRACE(line);
        ParsedOptions parsed = parse_server_options(c.arguments);
        // ASSERT ends the test at the first refused line and prints the parser's reason, because
        // options is empty then.
        ASSERT_TRUE(parsed.options) << parsed.error;
        // Without --loops the count stays unset, not zero.
        EXPECT_EQ(parsed.options->loops, std::nullopt) << "one loop per processor unless --loops says";
        EXPECT_EQ(parsed.options->command, c.command);
        // Compares whole BridgeSettings values, so a setting left over from a neighbouring option
        // fails the case.
        EXPECT_EQ(parsed.options->bridge, c.bridge);
        EXPECT_EQ(parsed.options->clients, c.clients);
    }
}

// The source pool goes with the loop, --plan and --source-address (before the clients),
// and is the default pool unless named.
TEST(ServerOptions, SourcePoolGoesWithEachCommandThatMapsClients) {
    // named records whether --source-pool appeared at all, apart from the pool value that results.
    struct Case {
        std::vector<std::string> arguments;
        ServerCommand command;
        Ipv4Prefix pool;
        bool named;
    };
    const Ipv4Prefix benchmark{{198, 18, 0, 0}, 15};
    const Case cases[] = {
        {{}, ServerCommand::serve, default_source_pool, false},
        {{"--plan"}, ServerCommand::plan, default_source_pool, false},
        {{"--source-pool", "198.18.0.0/15"}, ServerCommand::serve, benchmark, true},
        {{"--exclude", "25", "--source-pool", "198.18.0.0/15", "--plan"}, ServerCommand::plan, benchmark, true},
        {{"--source-pool", "240.0.0.0/4", "--source-address", "fd00::1"},
         ServerCommand::source_address,
         default_source_pool,
         true},
    };
    for (const Case& c : cases) {
        ParsedOptions parsed = parse_server_options(c.arguments);
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->command, c.command);
        EXPECT_EQ(parsed.options->source_pool, c.pool);
        EXPECT_EQ(parsed.options->source_pool_named, c.named);
    }
}

// Each refused line must leave options empty and give exactly this reason text, so a change of
// wording fails here.
TEST(ServerOptions, RefusesWhatItDoesNotTakeWithTheReason) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // These cases show the rules. "--exclude=25" is not split at "=". --source-address must be the
    // first argument and refuses any option after it, naming that option. A second --source-pool,
    // --max-per-network, --udp-idle or --loops is refused even with the same value, and the error
    // quotes the later value. Ports run from 1 to 65535, with a range's start no greater than its
    // end. --allow takes a bare IPv6 address whose bits beyond the prefix length are zero.
    // --max-per-network takes 1 to 1000000. --udp-idle takes 1 to 86400.
    const Case cases[] = {
        {{"--source-adress", "fd00::1"}, "unknown option: --source-adress"},
        {{"--plan", "--no-such-option"}, "unknown option: --no-such-option"},
        {{"-x"}, "unknown option: -x"},
        {{"8080"}, "unexpected argument: 8080"},
        {{"--plan", "extra"}, "unexpected argument: extra"},
        {{"--exclude=25"}, "unknown option: --exclude=25"},
        {{"--source-address"}, "--source-address needs at least one IPv6 client address"},
        {{"--source-address", "fd00::1", "--plan"}, "--source-address takes client addresses only, not --plan"},
        {{"--source-address", "fd00::1", "-h"}, "--source-address takes client addresses only, not -h"},
        {{"--plan", "--source-address", "fd00::1"}, "--source-address goes with no other option"},
        {{"--exclude", "25", "--source-address", "fd00::1"}, "--source-address goes with no other option"},
        {{"--source-address", "fd00::1", "--source-pool", "198.18.0.0/15"},
         "--source-address takes client addresses only, not --source-pool"},
        {{"--source-pool"}, "--source-pool needs a value"},
        {{"--source-pool", "198.18.0.0/15", "--source-pool", "198.18.0.0/15"},
         "malformed value for --source-pool: 198.18.0.0/15"},
        {{"--source-pool", "240.0.0.1/4"}, "malformed value for --source-pool: 240.0.0.1/4"},
        {{"--source-pool", "240.0.0.0"}, "malformed value for --source-pool: 240.0.0.0"},
        {{"--source-pool", "127.0.0.0/8"},
         "--source-pool 127.0.0.0/8 is no source pool: it overlaps 127.0.0.0/8, loopback"},
        {{"--source-pool", "100.64.0.0/10", "--plan"},
         "--source-pool 100.64.0.0/10 is no source pool: it overlaps 100.64.0.0/10, the carrier-grade NAT range"},
        {{"--exclude"}, "--exclude needs a value"},
        {{"--max-per-network"}, "--max-per-network needs a value"},
        // Malformed values, option by option.
        {{"--exclude", ""}, "malformed value for --exclude: "},
        {{"--exclude", "0"}, "malformed value for --exclude: 0"},
        {{"--exclude", "65536"}, "malformed value for --exclude: 65536"},
        {{"--exclude", "100000"}, "malformed value for --exclude: 100000"},
        {{"--exclude", "25,"}, "malformed value for --exclude: 25,"},
        {{"--exclude", ",25"}, "malformed value for --exclude: ,25"},
        {{"--exclude", "90-80"}, "malformed value for --exclude: 90-80"},
        {{"--exclude", "80-"}, "malformed value for --exclude: 80-"},
        {{"--exclude", "-80"}, "malformed value for --exclude: -80"},
        {{"--exclude", "80-90-100"}, "malformed value for --exclude: 80-90-100"},
        {{"--exclude", " 25"}, "malformed value for --exclude:  25"},
        {{"--exclude", "+25"}, "malformed value for --exclude: +25"},
        {{"--exclude", "smtp"}, "malformed value for --exclude: smtp"},
        {{"--only", "1-65536"}, "malformed value for --only: 1-65536"},
        {{"--allow", "fd00::/129"}, "malformed value for --allow: fd00::/129"},
        {{"--allow", "fd00::/"}, "malformed value for --allow: fd00::/"},
        {{"--allow", "fd00::/-1"}, "malformed value for --allow: fd00::/-1"},
        {{"--allow", "2001:db8::1/32"}, "malformed value for --allow: 2001:db8::1/32"},
        {{"--allow", "fe80::1%lo/128"}, "malformed value for --allow: fe80::1%lo/128"},
        {{"--allow", "[fd00::]/8"}, "malformed value for --allow: [fd00::]/8"},
        {{"--allow", "10.0.0.0/8"}, "malformed value for --allow: 10.0.0.0/8"},
        {{"--allow", "fd00::g/64"}, "malformed value for --allow: fd00::g/64"},
        {{"--allow", ""}, "malformed value for --allow: "},
        {{"--max-per-network", "0"}, "malformed value for --max-per-network: 0"},
        {{"--max-per-network", "-5"}, "malformed value for --max-per-network: -5"},
        {{"--max-per-network", "1000001"}, "malformed value for --max-per-network: 1000001"},
        {{"--max-per-network", "12x"}, "malformed value for --max-per-network: 12x"},
        {{"--max-per-network", "50", "--max-per-network", "60"}, "malformed value for --max-per-network: 60"},
        {{"--udp-idle", "0"}, "malformed value for --udp-idle: 0"},
        {{"--udp-idle", "86401"}, "malformed value for --udp-idle: 86401"},
        {{"--udp-idle", "5", "--udp-idle", "6"}, "malformed value for --udp-idle: 6"},
        {{"--udp-idle"}, "--udp-idle needs a value"},
        {{"--max-udp-flows", "0"}, "malformed value for --max-udp-flows: 0"},
        {{"--max-udp-flows-per-network", "1000001"}, "malformed value for --max-udp-flows-per-network: 1000001"},
        {{"--proxy-protocol", "80:v3"}, "malformed value for --proxy-protocol: 80:v3"},
        {{"--proxy-protocol", "80:"}, "malformed value for --proxy-protocol: 80:"},
        {{"--proxy-protocol", "80-90"}, "malformed value for --proxy-protocol: 80-90"},
        {{"--proxy-protocol", "80:v1,80:v2"}, "malformed value for --proxy-protocol: 80:v1,80:v2"},
        {{"--loops"}, "--loops needs a value"},
        {{"--loops", "0"}, "malformed value for --loops: 0 (a number of loops from 1 to 1024, given once)"},
        {{"--loops", "1025"}, "malformed value for --loops: 1025 (a number of loops from 1 to 1024, given once)"},
        {{"--loops", "-1"}, "malformed value for --loops: -1 (a number of loops from 1 to 1024, given once)"},
        {{"--loops", "4x"}, "malformed value for --loops: 4x (a number of loops from 1 to 1024, given once)"},
        {{"--loops", ""}, "malformed value for --loops:  (a number of loops from 1 to 1024, given once)"},
        {{"--loops", "2", "--loops", "2"},
         "malformed value for --loops: 2 (a number of loops from 1 to 1024, given once)"},
        {{"--loops", "2", "--plan"}, "--plan runs no loop: --loops goes without it"},
        {{"--source-address", "fd00::1", "--loops", "2"}, "--source-address takes client addresses only, not --loops"},
        {{"--loops", "2", "--source-address", "fd00::1"}, "--source-address goes with no other option"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Quoting each argument makes an empty argument or a leading space visible in the trace.
        for (const std::string& argument : c.arguments) line += "'" + argument + "' ";
        SCOPED_TRACE(line);
        ParsedOptions parsed = parse_server_options(c.arguments);
        // A refusal must carry no options at all, so a refused line starts nothing.
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(ServerOptions, PortSelectionAndPrefixesMatchTheirBounds) {
    // The first list is the --only ranges and the second the --exclude ranges. Both ends of each
    // range count: 100 and 200 pass --only, 99 and 201 do not, and 160 is excluded while 161 is
    // not.
    PortSelection selection{{{100, 200}, {300, 300}}, {{150, 160}}};
    EXPECT_FALSE(selection.left_out_by_only(100));
    EXPECT_FALSE(selection.left_out_by_only(200));
    EXPECT_TRUE(selection.left_out_by_only(201));
    EXPECT_TRUE(selection.left_out_by_only(99));
    EXPECT_FALSE(selection.left_out_by_only(300));
    EXPECT_TRUE(selection.is_excluded(150));
    EXPECT_TRUE(selection.is_excluded(160));
    EXPECT_FALSE(selection.is_excluded(161));
    // With no --only range, no port is left out by --only.
    EXPECT_FALSE(PortSelection{}.left_out_by_only(1));

    // The first 12 bits of fd00:: are 0xfd0. fd0f:ffff::1 shares them, while fd10::1 (0xfd1) and
    // fc00::1 (0xfc0) do not.
    Ipv6Prefix fd00_12 = prefix("fd00::", 12, "fd00::/12");
    EXPECT_TRUE(fd00_12.contains(octets("fd0f:ffff::1")));
    EXPECT_FALSE(fd00_12.contains(octets("fd10::1")));
    EXPECT_FALSE(fd00_12.contains(octets("fc00::1")));
    // At length 128 only the identical address matches, so 2001:db8::2 falls outside.
    Ipv6Prefix one = prefix("2001:db8::1", 128, "2001:db8::1");
    EXPECT_TRUE(one.contains(octets("2001:db8::1")));
    EXPECT_FALSE(one.contains(octets("2001:db8::2")));
    // Length 0 compares no bits, so every address is inside.
    EXPECT_TRUE(prefix("::", 0, "::/0").contains(octets("2001:db8::2")));
    // The parser agrees: the text becomes these bounds.
    ParsedOptions parsed = parse_server_options({"--allow", "fd00::/12"});
    ASSERT_TRUE(parsed.options);
    // The parsed prefix equals the hand-built one in octets, length and text, so both code paths
    // give the same bounds.
    EXPECT_EQ(parsed.options->bridge.allowed, std::vector<Ipv6Prefix>{fd00_12});
}

// A quarter of the descriptors, two per connection; never 0.
TEST(ServerOptions, DefaultLimitPerNetworkIsAnEighthOfTheDescriptors) {
    // The limit is the descriptor count divided by 8: 20000 / 8 = 2500 and 1024 / 8 = 128. For 7
    // the quotient is 0, which is raised to 1. A count of 0 is taken as 65536, giving 8192.
    EXPECT_EQ(default_max_per_network(524288), 65536);  // a systemd service's hard limit
    EXPECT_EQ(default_max_per_network(20000), 2500);
    EXPECT_EQ(default_max_per_network(3200), 400);  // from here a wrk -c400 from one address passes
    EXPECT_EQ(default_max_per_network(1024), 128);
    EXPECT_EQ(default_max_per_network(7), 1);
    EXPECT_EQ(default_max_per_network(0), 8192);  // no limit per process: as for 65536
}

TEST(ServerOptions, UdpFlowTimesAndLimitsHaveDefaultsTheOptionsChange) {
    BridgeSettings settings;
    // With no UDP option given, a flow that never got an answer idles out after 30 seconds and an
    // answered one after 180.
    FlowIdleTimes idle = udp_idle_times(settings);
    EXPECT_EQ(idle.unanswered, 30);
    EXPECT_EQ(idle.answered, 180);
    // Without options, both limits are a quarter of the descriptors: 1024 / 4 = 256.
    FlowLimits limits = udp_flow_limits(settings, 1024);
    EXPECT_EQ(limits.total, 256u);
    EXPECT_EQ(limits.per_network, 256u);
    // 100 / 4 = 25 is raised to 64. A count of 0 is taken as 65536 (65536 / 4 = 16384), and 2^24 /
    // 4 is capped at 65536.
    EXPECT_EQ(udp_flow_limits(settings, 100).total, 64u);
    EXPECT_EQ(udp_flow_limits(settings, 0).total, 16384u);
    EXPECT_EQ(udp_flow_limits(settings, 1 << 24).total, 65536u);
    // Explicit settings replace the derived values whatever the descriptor count.
    settings.udp_idle_seconds = 10;
    settings.max_udp_flows = 3;
    settings.max_udp_flows_per_network = 2;
    // --udp-idle sets the answered time. The unanswered time is the smaller of 30 and that time,
    // so 10 gives 10 for both.
    idle = udp_idle_times(settings);
    EXPECT_EQ(idle.answered, 10);
    EXPECT_EQ(idle.unanswered, 10);  // never longer than the answered time
    // At 600 the unanswered time stays at its 30-second default.
    settings.udp_idle_seconds = 600;
    EXPECT_EQ(udp_idle_times(settings).unanswered, 30);
    limits = udp_flow_limits(settings, 1024);
    EXPECT_EQ(limits.total, 3u);
    EXPECT_EQ(limits.per_network, 2u);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// --loops N: 1 to 1024, alone or beside the bridge options.
TEST(ServerOptions, LoopsAreCountedFromOneTo1024) {
    // Accepted --loops values, including the range ends 1 and 1024. "0008" reads as 8, so leading
    // zeros pass.
    for (const auto& [arguments, loops] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--loops", "1"}, 1},
             {{"--loops", "1024"}, 1024},
             {{"--exclude", "25", "--loops", "0008"}, 8},
         }) {
        ParsedOptions parsed = parse_server_options(arguments);
        ASSERT_TRUE(parsed.options) << parsed.error;
        // --loops beside bridge options still runs serve. Only --plan and --source-address refuse
        // it.
        EXPECT_EQ(parsed.options->command, ServerCommand::serve);
        EXPECT_EQ(parsed.options->loops, loops);
    }
}

}  // namespace
}  // namespace tarvex
