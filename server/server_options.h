#pragma once

// tarvexserver's command line: which command it runs (the bridge loop, --plan,
// --source-address, --help, --version). Parsing is pure: an unknown or misplaced argument
// is an error text, never a guess, so that nothing is bound on a typo.

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// The usage lines that a refused command line prints to standard error (after its error
// line) and --help starts with.
extern const char* const server_usage_lines;

enum class ServerCommand { serve, plan, source_address, help, show_version };

struct ServerOptions {
    ServerCommand command = ServerCommand::serve;
    std::vector<std::string> clients;  // --source-address: the client addresses, as given

    bool operator==(const ServerOptions&) const = default;
};

struct ParsedOptions {
    std::optional<ServerOptions> options;  // nullopt when refused
    std::string error;                     // why, one line without the program's name
};

// The arguments after the program's name. Accepted:
//   none (the loop);
//   --help / -h, --version (anywhere, alone or beside other valid options);
//   --plan;
//   --source-address CLIENT... with client addresses alone (nothing that starts with '-';
//     whether each is an address is the command's to say).
ParsedOptions parse_server_options(const std::vector<std::string>& arguments);

}  // namespace tarvex
