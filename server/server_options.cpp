#include "server/server_options.h"

#include <string_view>

namespace tarvex {

const char* const server_usage_lines =
    "usage: tarvexserver [--plan]\n"
    "       tarvexserver --source-address CLIENT...\n"
    "       tarvexserver --help | --version\n";

namespace {

ParsedOptions refused(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

ParsedOptions parse_server_options(const std::vector<std::string>& arguments) {
    ServerOptions options;
    bool plan = false, help = false, version = false, source_address = false;
    for (const std::string& text : arguments) {
        std::string_view argument = text;
        if (source_address) {
            // An IPv6 address never starts with '-': this is an option, and none goes here.
            if (argument.starts_with("-")) return refused("--source-address takes client addresses only, not " + text);
            options.clients.push_back(text);
        } else if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--plan") {
            plan = true;
        } else if (argument == "--source-address") {
            source_address = true;
        } else {
            return refused((argument.starts_with("-") ? "unknown option: " : "unexpected argument: ") + text);
        }
    }
    if (source_address && plan) return refused("--source-address goes with no other option");
    if (source_address && options.clients.empty()) {
        return refused("--source-address needs at least one IPv6 client address");
    }
    if (help) {
        options.command = ServerCommand::help;
    } else if (version) {
        options.command = ServerCommand::show_version;
    } else if (source_address) {
        options.command = ServerCommand::source_address;
    } else if (plan) {
        options.command = ServerCommand::plan;
    }
    return {options, {}};
}

}  // namespace tarvex
