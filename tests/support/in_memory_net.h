#pragma once

// The platform layer in memory, for unit tests of the connection path (common/connection/)
// without real sockets. tests/support/in_memory_*.cpp define what the OS files define
// (the calls of sockets.h under net.h, Socket's close, the chunk buffer, the Poller of
// poller.h and the services of system.h) over connections that a test scripts; the
// build links them in place of net_posix.cpp, poller_epoll.cpp and system_posix.cpp, with
// the layer's portable files and the connection path unchanged.
//
// What it models is what the connection path relies on, as Linux does it:
//   - descriptors: each socket takes the lowest free number, as POSIX gives them, so a
//     number that was closed comes back with the next socket; socket() and accept() fail
//     with the system's "too many open files" once the limit of open sockets is reached;
//   - a listener: connections a test queues wait in its backlog until accepted;
//   - a connect: by the script of its target, it completes at once, stays pending until
//     the test completes or refuses it, or is refused at once; a target with no script
//     refuses;
//   - a connection: bytes each way; the program's sends take as much as the room the
//     test leaves (none: "would block"); the peer's end of stream, its reset (the next
//     receive or send fails with the reset, once, as SO_ERROR is read once), an urgent
//     byte (in line: SO_OOBINLINE; exceptional until read past), and what the program
//     did to its side (shut down sending, closed, closed with bytes unread);
//   - names: a lookup finds what the test gave, and needs a descriptor;
//   - the readiness wait: level-triggered, each registration told by its own handler,
//     with readable/writable/exceptional/failed as poller_epoll.cpp derives them, and a
//     registration that the test makes fail; a wait with nothing ready lets the wait's
//     time-out pass on the clock, which moves only so (and by advance());
//   - the clock of system.h, and the local time of log records, from that clock.
// A misuse that the OS would not report but that breaks the program later is recorded
// as a fault (faults()): a socket closed while still registered with a wait (its number
// comes back with the next socket), a call on a socket that is not open.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/net.h"

namespace tarvex::test {

struct Link;

// The far end of one connection, as a test holds it: the application of an accepted
// connection, or the service that an outbound connect reached. A handle: copies name
// the same connection.
class Peer {
   public:
    Peer() = default;
    explicit Peer(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    // Bytes that reach the program's socket, in order.
    void send(std::string_view bytes);
    // One urgent byte (TCP's out-of-band mark), after what was sent before.
    void send_urgent(char byte);
    // Shuts down the peer's sending direction: the program reads end of stream.
    void end();
    // The connection is reset: the program's next receive or send fails.
    void reset();
    // The program's send buffer toward this peer takes at most `bytes` more; until then
    // a send takes what fits and then would block.
    void limit_room(std::size_t bytes);
    // Takes the limit away again: every send fits.
    void unlimit_room();

    // What the program has sent so far.
    const std::string& received() const;
    // How many of the bytes sent to the program it has not read yet.
    std::size_t unread() const;
    // The program has shut down its sending direction or closed its socket.
    bool ended() const;
    // The program has closed its socket.
    bool closed() const;
    // Closed while bytes from this peer were still unread: TCP resets then.
    bool reset_by_program() const;

    // For a connect that is pending: it completes, or it is refused.
    void complete();
    void refuse();
    // The connect has completed (at once, or by complete()).
    bool connected() const;

    bool valid() const noexcept { return link_ != nullptr; }

   private:
    std::shared_ptr<Link> link_;
};

// How connects to one target go.
enum class ConnectScript {
    at_once,  // completes in the connect call (as to this host, mostly)
    pending,  // completes or is refused when the test says so (Peer::complete/refuse)
    refused,  // fails in the connect call: nothing listens
};

// The one in-memory system of a test: made at the start, gone at the end; while it
// lives, every call of the platform layer goes to it. One at a time.
class InMemoryNet {
   public:
    InMemoryNet();
    ~InMemoryNet();
    InMemoryNet(const InMemoryNet&) = delete;
    InMemoryNet& operator=(const InMemoryNet&) = delete;

    static InMemoryNet& current();

    // A new connection to the listener bound at `listener` ("127.0.0.1:8080",
    // "[::]:80"; see net::Address::text), waiting in its backlog. Throws Error when no
    // listener is bound there.
    Peer connect_to(const std::string& listener);
    // The listener bound at `listener` is in the exceptional set from now on (as Windows
    // reports a listener whose socket failed).
    void make_exceptional(const std::string& listener);
    // Every connect to `target` ("127.0.0.1:80") goes so from now on.
    void script_connects(const std::string& target, ConnectScript script);
    // The connections the program started to `target`, in order: each is the service's
    // end of one (pending or refused ones included).
    std::vector<Peer> connects_to(const std::string& target) const;

    // Lookups of `host` find this numeric IPv6 address; a name not given is unknown.
    // A lookup needs a descriptor (for the name server, or the hosts file): at the limit
    // below it fails for want of one.
    void name(const std::string& host, const std::string& ipv6_address);

    // socket() and accept() fail for want of a descriptor while this many sockets are
    // open; no limit when negative.
    void limit_sockets(int open_most);
    // Sockets the program holds open now.
    std::size_t open_sockets() const noexcept;

    // The next `count` registrations with a wait fail (the system is out of memory).
    void fail_watches(int count);

    // Seconds on the clock of system.h.
    double now() const noexcept;
    void advance(double seconds) noexcept;

    // Misuses seen (see above), one line each; empty when there were none.
    const std::vector<std::string>& faults() const noexcept;

    struct State;
    State& state() noexcept { return *state_; }

   private:
    std::unique_ptr<State> state_;
};

}  // namespace tarvex::test
