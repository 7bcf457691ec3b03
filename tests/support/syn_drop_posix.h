#pragma once

// Linux: a packet filter rule of the private network namespace that drops the SYNs to
// one port, so that a connect there waits on the kernel's SYN retransmissions.

#include <string>
#include <vector>

#include "common/os/net.h"

namespace tarvex::test {

// Drops every SYN that comes for `port` (over IPv4 or IPv6), so that a connect to it
// waits on the kernel's SYN retransmissions; the packet filter's "recent" list tells
// that a SYN came. Lifting the drop lets the next retransmission through.
class SynDrop {
   public:
    SynDrop(net::Family family, int port);
    ~SynDrop() { lift(); }
    SynDrop(const SynDrop&) = delete;
    SynDrop& operator=(const SynDrop&) = delete;

    // Empty when the drop is in place, else why not.
    const std::string& failure() const noexcept { return failure_; }
    // Whether a SYN has come (and been dropped).
    bool seen() const;
    // Lifts the drop (once; a failure to lift is a test failure).
    void lift();

   private:
    std::string edit(const char* action);

    std::string tool_;
    std::string list_;
    std::vector<std::string> rule_;
    std::string failure_;
    bool lifted_ = false;
};

}  // namespace tarvex::test
