#pragma once

// Name lookups for a loop, on a thread of their own: a lookup may wait seconds for a name
// server, and the loop must not. Requests that wait together for the same name and port
// are answered by one lookup, which starts after each of them was made, so every answer
// is as fresh as a lookup of its own. The thread starts with the first request.
//
// The lookup thread never logs: the log belongs to the loop's thread (log.cpp keeps no
// lock). A failed lookup travels back in its answer, and the loop writes the record.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/os/net.h"
#include "common/os/poller.h"

namespace tarvex {

class Resolver {
   public:
    struct Answer {
        std::uint64_t id = 0;
        std::optional<net::Address> address;  // the first IPv6 address found
        std::exception_ptr failure;           // set when the lookup failed
    };

    // How one name is looked up; it runs on the resolver's thread.
    using Lookup = std::function<net::Address(const std::string& host, int port)>;

    // `poller` is woken whenever answers are ready. `lookup` is the system's resolver
    // unless a test gives its own.
    explicit Resolver(Poller& poller, Lookup lookup = net::resolve_ipv6);
    // Answers still to come are dropped; a lookup under way finishes on its thread.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Asks for the IPv6 address of host at port; the answer carries id. When the lookup
    // thread cannot be started, the answer is that failure.
    void request(std::uint64_t id, const std::string& host, int port);
    // The answers that came since the last call; cheap when there are none.
    std::vector<Answer> take_answers();

   private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvex
