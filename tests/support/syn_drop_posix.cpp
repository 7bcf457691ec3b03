/*
 * Inserts an iptables or ip6tables rule that drops TCP SYNs to one port and records each of them
 * in an xt_recent list named after the port. The constructor inserts the rule with -I and keeps
 * any failure. lift() deletes the same rule with -D, once, and the destructor calls it. seen()
 * reads the list's file under /proc.
 */
#include "tests/support/syn_drop_posix.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/kernel_posix.h"

namespace tarvex::test {

SynDrop::SynDrop(net::Family family, int port)
    : tool_(family == net::Family::ipv6 ? "ip6tables" : "iptables"), list_("tarvex_syn_" + std::to_string(port)) {
    rule_ = {"INPUT", "-p",    "tcp", "--dport", std::to_string(port), "--syn", "-m", "recent", "--name",
             list_,   "--set", "-j",  "DROP"};
    failure_ = edit("-I");
}

bool SynDrop::seen() const {
    return !read_file("/proc/net/xt_recent/" + list_).empty();
}

void SynDrop::lift() {
    // When the insertion failed there is no rule to delete.
    if (!failure_.empty() || lifted_) return;
    lifted_ = true;
    std::string failure = edit("-D");
    EXPECT_TRUE(failure.empty()) << failure;
}

std::string SynDrop::edit(const char* action) {
    // -w makes the tool wait for the xtables lock rather than fail while another holds it.
    std::vector<std::string> arguments{"-w", action};
    arguments.insert(arguments.end(), rule_.begin(), rule_.end());
    return run_tool(tool_, arguments);
}

}  // namespace tarvex::test
