#pragma once

// The state of the in-memory system (in_memory_net.h), shared by its files: the script
// side (in_memory_net.cpp), the sockets (in_memory_sockets.cpp), the readiness wait
// (in_memory_poller.cpp) and the services of system.h (in_memory_system.cpp).

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/os/net.h"
#include "tests/support/in_memory_net.h"

namespace tarvex::test {

inline constexpr std::size_t unlimited_room = ~std::size_t{0};

// One connection between a socket of the program and its peer.
struct Link {
    enum class Connect { established, pending, refused };
    Connect connect = Connect::established;

    // Peer to program.
    std::string inbound;
    std::size_t urgent_at = std::string::npos;  // offset in inbound of an urgent byte not yet read past
    bool peer_ended = false;
    bool peer_reset = false;
    int pending_error = 0;  // what SO_ERROR reads, once

    // Program to peer.
    std::string outbound;
    std::size_t room = unlimited_room;
    bool program_shut_send = false;
    bool program_shut_receive = false;
    bool program_closed = false;
    bool reset_by_program = false;

    net::Endpoint peer_endpoint;
};

// What the poller's registrations are, for the check at close.
struct PollerRegistrations {
    virtual bool watches(net::Socket::native_type handle) const noexcept = 0;

   protected:
    ~PollerRegistrations() = default;
};

struct InMemoryNet::State {
    struct Socket {
        bool listener = false;
        net::Family family = net::Family::ipv4;
        std::optional<net::Address> bound;
        std::deque<std::shared_ptr<Link>> backlog;  // a listener's
        bool exceptional = false;                   // a listener's
        std::shared_ptr<Link> link;                 // a connection's; null before its connect
    };

    std::map<net::Socket::native_type, Socket> sockets;
    std::map<std::string, net::Socket::native_type> listeners;  // by bound address text
    std::map<std::string, ConnectScript> scripts;
    std::map<std::string, std::vector<std::shared_ptr<Link>>> connects;
    std::set<const PollerRegistrations*> pollers;
    int open_most = -1;
    int failing_watches = 0;
    int next_port = 40000;
    int next_peer_port = 50000;
    double clock = 1000.0;
    std::vector<std::string> faults;

    // The open socket of `handle`; records a fault and throws SystemError (EBADF) when
    // there is none.
    Socket& socket_of(const net::Socket& socket, const char* call);
    Socket* find(net::Socket::native_type handle) noexcept;
    // A new socket with the lowest free number; throws SystemError for want of a
    // descriptor at the limit.
    net::Socket open(Socket socket, const char* call);
    void fault(std::string text) { faults.push_back(std::move(text)); }
    // After every change of the open sockets or of their limit.
    void note_socket_count() noexcept;
};

// What the resolver's thread reads: the names that lookups find, and whether a lookup
// finds a descriptor. Process-wide, so that a lookup that outlives its test reads no
// system that has gone; each InMemoryNet starts it empty.
struct NameService {
    std::mutex mutex;
    std::map<std::string, std::string> names;  // under mutex
    std::atomic<bool> at_socket_limit{false};
};
NameService& name_service() noexcept;

// The system of the test now running; null between tests.
InMemoryNet::State* in_memory_state() noexcept;
InMemoryNet::State& in_memory();

}  // namespace tarvex::test
