// The sockets of the in-memory system (in_memory_net.h): the calls that each OS defines
// under the socket layer (sockets.h), Socket's close, and the chunk buffer, which moves
// its chunk with those same calls.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/error.h"
#include "common/os/sockets.h"
#include "tests/support/in_memory_state.h"

namespace tarvex::test {

namespace {

// The first of the codes the layer counts as descriptor exhaustion, so the program's own check
// recognizes the failure.
constexpr int descriptor_exhausted = net::descriptor_exhaustion_errors[0];
constexpr int not_a_socket = EBADF;
constexpr int broken_pipe = EPIPE;
constexpr int not_connected = ENOTCONN;

std::string handle_text(net::Socket::native_type handle) {
    return std::to_string(handle);
}

}  // namespace

NameService& name_service() noexcept {
    // A function-local static, so it exists before and after any InMemoryNet; the resolver's
    // thread uses it without touching the state.
    static NameService service;
    return service;
}

void InMemoryNet::State::note_socket_count() noexcept {
    // With open_most 2 and two sockets open the flag is set; a negative limit never sets it.
    name_service().at_socket_limit = open_most >= 0 && sockets.size() >= static_cast<std::size_t>(open_most);
}

InMemoryNet::State::Socket* InMemoryNet::State::find(net::Socket::native_type handle) noexcept {
    auto found = sockets.find(handle);
    return found == sockets.end() ? nullptr : &found->second;
}

InMemoryNet::State::Socket& InMemoryNet::State::socket_of(const net::Socket& socket, const char* call) {
    // Every call that names a socket checks it here: a number that is not open is recorded as a
    // fault and fails with EBADF.
    if (Socket* found = find(socket.native())) return *found;
    fault(std::string(call) + " on socket " + handle_text(socket.native()) + ", which is not open");
    throw SystemError(call, not_a_socket);
}

net::Socket InMemoryNet::State::open(Socket socket, const char* call) {
    if (open_most >= 0 && sockets.size() >= static_cast<std::size_t>(open_most)) {
        throw SystemError(call, descriptor_exhausted);
    }
    // The lowest free number, as POSIX hands them out; 0 to 2 are the standard streams.
    net::Socket::native_type handle = 3;
    // The map is ordered, so the first gap from 3 upward is the lowest free number: with 3, 4 and
    // 6 open, the new socket gets 5.
    for (const auto& [taken, unused] : sockets) {
        if (taken != handle) break;
        ++handle;
    }
    sockets.emplace(handle, std::move(socket));
    note_socket_count();
    return net::Socket(handle);
}

}  // namespace tarvex::test

// --- The calls each OS defines (sockets.h, net.h) -------------------------------------

namespace tarvex::net {

using test::in_memory;
using test::Link;
using State = test::InMemoryNet::State;

namespace {

Endpoint endpoint_of_address(const Address& address) {
    sockaddr_storage storage{};
    // At most a sockaddr_storage is copied into zeroed storage, so endpoint_of reads a complete
    // address.
    std::memcpy(&storage, address.data(), std::min(address.size(), sizeof storage));
    return endpoint_of(storage);
}

Link& established_link(State::Socket& socket, const char* call) {
    // A pending or refused connect has no established link, so sends and receives on it fail with
    // ENOTCONN.
    if (!socket.link || socket.link->connect != Link::Connect::established)
        throw SystemError(call, test::not_connected);
    return *socket.link;
}

// The error a failed connection reports once, as SO_ERROR does.
void throw_pending_error(Link& link, const char* call) {
    // exchange clears the error as it throws, so only the first call after a reset or refusal
    // fails this way.
    if (link.pending_error != 0) throw SystemError(call, std::exchange(link.pending_error, 0));
}

}  // namespace

void ensure_initialized() {}

Socket::~Socket() {
    try {
        close();
    } catch (const SystemError&) {
        // Quietly, as the OS files' destructors do.
    }
}

void Socket::close() {
    if (!is_open()) return;
    // Released first, so this Socket counts as closed even when the checks below throw.
    native_type handle = release();
    State* state = test::in_memory_state();
    if (state == nullptr) return;  // a socket that outlived its test's system
    State::Socket* socket = state->find(handle);
    if (socket == nullptr) {
        state->fault("close of socket " + test::handle_text(handle) + ", which is not open");
        throw SystemError("close socket", test::not_a_socket);
    }
    // One fault per poller still watching, since the next socket will reuse this number.
    for (const test::PollerRegistrations* poller : state->pollers) {
        if (poller->watches(handle)) {
            state->fault("socket " + test::handle_text(handle) +
                         " closed while still registered with a wait: its number comes back with the next socket");
        }
    }
    // Frees the address, so another listener can bind it and connect_to no longer finds this one.
    if (socket->listener && socket->bound) state->listeners.erase(socket->bound->text());
    if (socket->link) {
        Link& link = *socket->link;
        link.program_closed = true;
        // Closing with unread bytes is a reset in TCP; bytes already dropped by a shut receive
        // side, or a link already reset, do not count.
        if (link.inbound.size() > 0 && !link.program_shut_receive && !link.peer_reset) link.reset_by_program = true;
    }
    state->sockets.erase(handle);
    state->note_socket_count();
}

Socket new_stream_socket(Family family) {
    State::Socket socket;
    socket.family = family;
    return in_memory().open(std::move(socket), family == Family::ipv6 ? "socket ipv6" : "socket ipv4");
}

Socket new_listener_socket(Family family, bool) {
    State::Socket socket;
    socket.family = family;
    socket.listener = true;
    return in_memory().open(std::move(socket), family == Family::ipv6 ? "socket ipv6" : "socket ipv4");
}

// Options do nothing in memory; only the socket's existence is checked.
void set_int_option(const Socket& socket, int, int, int, const std::string& what) {
    in_memory().socket_of(socket, what.c_str());
}

void bind_and_listen(const Socket& socket, const Address& local, int, const std::string& where) {
    State& state = in_memory();
    State::Socket& listener = state.socket_of(socket, "bind");
    Endpoint endpoint = endpoint_of_address(local);
    // Port 0 takes the system's next port, like an ephemeral port; local_endpoint reports the
    // chosen address.
    Address bound = endpoint.port != 0 ? local : numeric_address(local.family(), endpoint.host, state.next_port++);
    // Listeners are keyed by address text, the same text that connect_to and make_exceptional look
    // up.
    if (state.listeners.contains(bound.text())) throw SystemError("bind " + where, EADDRINUSE);
    listener.bound = bound;
    state.listeners[bound.text()] = socket.native();
}

int largest_backlog() noexcept {
    return 4096;
}

Endpoint local_endpoint(const Socket& socket) {
    State::Socket& found = in_memory().socket_of(socket, "getsockname");
    if (!found.bound) throw SystemError("getsockname", EINVAL);
    return endpoint_of_address(*found.bound);
}

int local_port(const Socket& socket) {
    return local_endpoint(socket).port;
}

std::optional<Accepted> accept_next(const Socket& listener, bool) {
    State& state = in_memory();
    State::Socket& from = state.socket_of(listener, "accept");
    if (!from.listener) throw SystemError("accept", EINVAL);
    // Linux takes the descriptor first: at the limit accept fails, waiting or not.
    if (state.open_most >= 0 && state.sockets.size() >= static_cast<std::size_t>(state.open_most)) {
        throw SystemError("accept", test::descriptor_exhausted);
    }
    // An empty backlog means "would block", and no descriptor is taken.
    if (from.backlog.empty()) return std::nullopt;
    std::shared_ptr<Link> link = from.backlog.front();
    from.backlog.pop_front();
    State::Socket accepted;
    accepted.family = from.family;
    accepted.bound = from.bound;
    accepted.link = link;
    Endpoint peer = link->peer_endpoint;
    return Accepted{state.open(std::move(accepted), "accept"), peer};
}

addrinfo* find_addresses(const std::string& host, int port, const addrinfo& hints) {
    // On the resolver's thread: only the name service is read.
    test::NameService& names = test::name_service();
    std::string where = "resolve \"" + host + "\" for IPv6: ";
    // Reads the flag that note_socket_count keeps, because the socket map belongs to the test's
    // thread.
    if (names.at_socket_limit)
        throw SystemError(where + "no descriptor left for the lookup", test::descriptor_exhausted);
    std::string address;
    {
        std::lock_guard<std::mutex> lock(names.mutex);
        auto found = names.names.find(host);
        // An unknown name fails with error code 0 and gives its reason only in the text.
        if (found == names.names.end()) throw SystemError(where + "unknown name in memory", 0);
        address = found->second;
    }
    // The system's own list, numeric, so that the caller frees it as it frees any.
    addrinfo numeric = hints;
    // AI_NUMERICHOST keeps getaddrinfo from any real lookup; it only converts the address the test
    // gave.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &numeric, &list) != 0 || list == nullptr) {
        throw SystemError(where + "not a numeric IPv6 address: " + address, EINVAL);
    }
    return list;
}

void prepare_for_relay(const Socket& socket) {
    in_memory().socket_of(socket, "ioctl FIONBIO");
}

Socket new_connecting_socket(Family family) {
    return new_stream_socket(family);
}

void bind_source(const Socket& socket, const Address& source, const std::string&) {
    in_memory().socket_of(socket, "bind").bound = source;
}

bool start_connect_now(const Socket& socket, const Address& target, const std::string& where) {
    State& state = in_memory();
    State::Socket& connecting = state.socket_of(socket, "connect");
    std::string text = target.text();
    auto script = state.scripts.find(text);
    test::ConnectScript how = script == state.scripts.end() ? test::ConnectScript::refused : script->second;
    auto link = std::make_shared<Link>();
    link->peer_endpoint = endpoint_of_address(target);
    // Recorded before the outcome is decided, so connects_to returns refused attempts too.
    state.connects[text].push_back(link);
    if (how == test::ConnectScript::refused) {
        link->connect = Link::Connect::refused;
        // The refused link is never attached to the socket, so later sends or receives on it fail
        // with ENOTCONN.
        throw SystemError(where, connection_refused_error);
    }
    connecting.link = link;
    link->connect = how == test::ConnectScript::at_once ? Link::Connect::established : Link::Connect::pending;
    // True means connected now; false means in progress until Peer::complete or Peer::refuse.
    return how == test::ConnectScript::at_once;
}

void connect_and_wait(const Socket& socket, const Address& target, const std::string& where) {
    // A pending connect cannot be waited on here and fails with EINVAL; a refused one has already
    // thrown.
    if (!start_connect_now(socket, target, where)) throw SystemError(where + ": would wait in memory", EINVAL);
}

int pending_error(const Socket& socket, const std::string& context) {
    State::Socket& found = in_memory().socket_of(socket, context.c_str());
    if (!found.link) return 0;
    // Read and cleared, as SO_ERROR is; a socket with no connection reports 0.
    return std::exchange(found.link->pending_error, 0);
}

void enable_keepalive(const Socket& socket) {
    in_memory().socket_of(socket, "setsockopt SO_KEEPALIVE");
}

void shut_down_directions(const Socket& socket, bool both, const char* what) {
    State::Socket& found = in_memory().socket_of(socket, what);
    // As with ENOTCONN: a connection that has not been made, or has been reset, counts as shut.
    if (!found.link || found.link->connect != Link::Connect::established || found.link->peer_reset) return;
    found.link->program_shut_send = true;
    if (both) {
        found.link->program_shut_receive = true;
        // Shutting both ways drops unread bytes and the urgent mark, and Peer::send drops anything
        // sent afterwards.
        found.link->inbound.clear();
        found.link->urgent_at = std::string::npos;
    }
}

std::optional<std::size_t> send_now(const Socket& socket, const void* data, std::size_t size) {
    Link& link = established_link(in_memory().socket_of(socket, "send"), "send");
    throw_pending_error(link, "send");
    // Checked after the pending error, so a reset first reports the reset once and then EPIPE.
    if (link.peer_reset || link.program_shut_send) throw SystemError("send", test::broken_pipe);
    std::size_t taken = std::min(size, link.room);
    // With room 10, a 25-byte send takes 10 and leaves room 0; the next nonempty send would block,
    // while a zero-byte send returns 0.
    if (taken == 0 && size > 0) return std::nullopt;
    if (link.room != test::unlimited_room) link.room -= taken;
    link.outbound.append(static_cast<const char*>(data), taken);
    return taken;
}

std::optional<std::size_t> receive_now(const Socket& socket, void* data, std::size_t size) {
    Link& link = established_link(in_memory().socket_of(socket, "recv"), "recv");
    throw_pending_error(link, "recv");
    // After its error was read, a reset connection reads as ended.
    if (link.peer_reset || link.program_shut_receive) return 0;
    if (link.inbound.empty()) {
        if (link.peer_ended) return 0;
        return std::nullopt;
    }
    std::size_t taken = std::min(size, link.inbound.size());
    // Linux stops a receive at the urgent mark when it has bytes before it.
    if (link.urgent_at != std::string::npos && link.urgent_at > 0) taken = std::min(taken, link.urgent_at);
    std::memcpy(data, link.inbound.data(), taken);
    link.inbound.erase(0, taken);
    // Read past the urgent byte, the mark is gone.
    if (link.urgent_at != std::string::npos) {
        // A mark beyond the bytes taken moves back by their count, e.g. from 3 to 1 after two
        // bytes; a mark among them is cleared.
        link.urgent_at = link.urgent_at >= taken ? link.urgent_at - taken : std::string::npos;
    }
    return taken;
}

void wait_until_ready(const Socket& socket, bool) {
    in_memory().socket_of(socket, "poll");
}

bool has_interface(std::uint32_t index) noexcept {
    // Only interface index 1 exists in memory.
    return index == 1;
}

// --- The chunk buffer: one chunk's bytes, moved with the calls above. ---------------

struct ChunkBuffer::Impl {
    std::string bytes;
    std::size_t offset = 0;
};

ChunkBuffer::ChunkBuffer() = default;
ChunkBuffer::~ChunkBuffer() = default;
ChunkBuffer::ChunkBuffer(ChunkBuffer&&) noexcept = default;
ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&&) noexcept = default;

std::optional<std::size_t> ChunkBuffer::receive_from(const Socket& source, std::size_t max_bytes) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    // Any bytes still held are replaced and the offset restarts at 0, so what is pending has to be
    // sent before the next receive.
    impl_->bytes.resize(max_bytes);
    impl_->offset = 0;
    std::optional<std::size_t> got = receive_now(source, impl_->bytes.data(), max_bytes);
    // Shrunk to what arrived. "Would block" and end of stream both leave it empty, and only the
    // returned optional tells them apart.
    impl_->bytes.resize(got.value_or(0));
    return got;
}

bool ChunkBuffer::send_to(const Socket& destination) {
    if (pending() == 0) return true;
    std::optional<std::size_t> sent =
        send_now(destination, impl_->bytes.data() + impl_->offset, impl_->bytes.size() - impl_->offset);
    // A send that would block adds nothing, and the rest waits for the next call.
    impl_->offset += sent.value_or(0);
    if (pending() > 0) return false;
    impl_.reset();  // idle pairs hold no memory
    return true;
}

std::size_t ChunkBuffer::pending() const noexcept {
    return impl_ ? impl_->bytes.size() - impl_->offset : 0;
}

}  // namespace tarvex::net
