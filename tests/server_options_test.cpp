// tarvexserver's command line: what each argument list runs, and what is refused
// (nothing is guessed: a refused line starts nothing).

#include "server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

TEST(ServerOptions, EachAcceptedLineRunsItsCommand) {
    struct Case {
        std::vector<std::string> arguments;
        ServerCommand command;
        std::vector<std::string> clients;
    };
    const Case cases[] = {
        {{}, ServerCommand::serve, {}},
        {{"--plan"}, ServerCommand::plan, {}},
        {{"-h"}, ServerCommand::help, {}},
        {{"--help", "--plan"}, ServerCommand::help, {}},
        {{"--version"}, ServerCommand::show_version, {}},
        {{"--source-address", "fd00::1", "[::1]", "nonsense"},
         ServerCommand::source_address,
         {"fd00::1", "[::1]", "nonsense"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) line += argument + " ";
        SCOPED_TRACE(line);
        ParsedOptions parsed = parse_server_options(c.arguments);
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->command, c.command);
        EXPECT_EQ(parsed.options->clients, c.clients);
    }
}

TEST(ServerOptions, RefusesWhatItDoesNotTakeWithTheReason) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    const Case cases[] = {
        {{"--source-adress", "fd00::1"}, "unknown option: --source-adress"},
        {{"--plan", "--no-such-option"}, "unknown option: --no-such-option"},
        {{"-x"}, "unknown option: -x"},
        {{"8080"}, "unexpected argument: 8080"},
        {{"--plan", "extra"}, "unexpected argument: extra"},
        {{"--source-address"}, "--source-address needs at least one IPv6 client address"},
        {{"--source-address", "fd00::1", "--plan"}, "--source-address takes client addresses only, not --plan"},
        {{"--source-address", "fd00::1", "-h"}, "--source-address takes client addresses only, not -h"},
        {{"--plan", "--source-address", "fd00::1"}, "--source-address goes with no other option"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) line += "'" + argument + "' ";
        SCOPED_TRACE(line);
        ParsedOptions parsed = parse_server_options(c.arguments);
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.error, c.error);
    }
}

}  // namespace
}  // namespace tarvex
