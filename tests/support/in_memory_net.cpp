// The script side of the in-memory system (in_memory_net.h): the peers a test holds and
// what it sets up; the calls of the platform layer are in in_memory_sockets.cpp.

#include <mutex>

#include "common/error.h"
#include "common/os/sockets.h"
#include "tests/support/in_memory_state.h"

namespace tarvex::test {

namespace {

// Set by the InMemoryNet constructor and cleared by its destructor; the platform-layer calls reach
// a test's state only through this pointer.
InMemoryNet::State* current_state = nullptr;
InMemoryNet* current_net = nullptr;

// A default-constructed Peer holds no link, so every Peer call goes through here and throws
// instead of dereferencing null.
Link& link_of(const std::shared_ptr<Link>& link) {
    if (!link) throw Error("a peer that names no connection");
    return *link;
}

}  // namespace

// The non-throwing lookup, for closes and destructors that may run after the system is gone; it
// returns null then.
InMemoryNet::State* in_memory_state() noexcept {
    return current_state;
}

InMemoryNet::State& in_memory() {
    if (current_state == nullptr) throw Error("the platform layer is called with no in-memory system in place");
    return *current_state;
}

// --- Peer -------------------------------------------------------------------------

void Peer::send(std::string_view bytes) {
    Link& link = link_of(link_);
    if (link.program_shut_receive) return;  // discarded, as after shutdown(SHUT_RD)
    link.inbound.append(bytes);
}

void Peer::send_urgent(char byte) {
    Link& link = link_of(link_);
    if (link.program_shut_receive) return;
    // The mark is the byte's index among the unread bytes, e.g. 5 when five bytes wait before it;
    // a second urgent byte moves the only mark to itself.
    link.urgent_at = link.inbound.size();
    link.inbound.push_back(byte);
}

void Peer::end() {
    link_of(link_).peer_ended = true;
}

void Peer::reset() {
    Link& link = link_of(link_);
    link.peer_reset = true;
    // Kept as the pending error, so the program's next receive, send or error read reports the
    // reset once and then clears it.
    link.pending_error = net::connection_reset_error;
}

void Peer::limit_room(std::size_t bytes) {
    link_of(link_).room = bytes;
}

void Peer::unlimit_room() {
    link_of(link_).room = unlimited_room;
}

const std::string& Peer::received() const {
    return link_of(link_).outbound;
}

std::size_t Peer::unread() const {
    return link_of(link_).inbound.size();
}

bool Peer::ended() const {
    const Link& link = link_of(link_);
    return link.program_shut_send || link.program_closed;
}

bool Peer::closed() const {
    return link_of(link_).program_closed;
}

bool Peer::reset_by_program() const {
    return link_of(link_).reset_by_program;
}

void Peer::complete() {
    Link& link = link_of(link_);
    // Only a pending connect can be resolved: completing one twice, or one scripted at_once,
    // throws.
    if (link.connect != Link::Connect::pending) throw Error("complete(): the connect is not pending");
    link.connect = Link::Connect::established;
}

void Peer::refuse() {
    Link& link = link_of(link_);
    if (link.connect != Link::Connect::pending) throw Error("refuse(): the connect is not pending");
    link.connect = Link::Connect::refused;
    // The error is also left pending, so the wait reports the socket as failed and the program
    // reads the refusal once.
    link.pending_error = net::connection_refused_error;
}

bool Peer::connected() const {
    return link_of(link_).connect == Link::Connect::established;
}

// --- InMemoryNet --------------------------------------------------------------------

InMemoryNet::InMemoryNet() : state_(std::make_unique<State>()) {
    // If this throws, state_ is freed with the half-built object and the existing system stays
    // current.
    if (current_state != nullptr) throw Error("one in-memory system at a time");
    current_state = state_.get();
    current_net = this;
    // The name service outlives each system and is read by the resolver's thread, so it is reset
    // under its lock.
    std::lock_guard<std::mutex> lock(name_service().mutex);
    name_service().names.clear();
    name_service().at_socket_limit = false;
}

InMemoryNet::~InMemoryNet() {
    current_state = nullptr;
    current_net = nullptr;
}

InMemoryNet& InMemoryNet::current() {
    if (current_net == nullptr) throw Error("no in-memory system in place");
    return *current_net;
}

Peer InMemoryNet::connect_to(const std::string& listener) {
    auto found = state_->listeners.find(listener);
    if (found == state_->listeners.end()) throw Error("no listener at " + listener);
    State::Socket& socket = state_->sockets.at(found->second);
    auto link = std::make_shared<Link>();
    link->peer_endpoint.family = socket.family;
    // The simulated client sits on loopback in the listener's family, and the per-system counter
    // gives each connection its own port.
    link->peer_endpoint.host = socket.family == net::Family::ipv6 ? "::1" : "127.0.0.1";
    link->peer_endpoint.port = state_->next_peer_port++;
    // The backlog entry and the returned Peer share one Link, so what the program does on the
    // accepted socket shows through the Peer.
    socket.backlog.push_back(link);
    return Peer(link);
}

void InMemoryNet::make_exceptional(const std::string& listener) {
    auto found = state_->listeners.find(listener);
    if (found == state_->listeners.end()) throw Error("no listener at " + listener);
    state_->sockets.at(found->second).exceptional = true;
}

void InMemoryNet::script_connects(const std::string& target, ConnectScript script) {
    state_->scripts[target] = script;
}

std::vector<Peer> InMemoryNet::connects_to(const std::string& target) const {
    std::vector<Peer> peers;
    auto found = state_->connects.find(target);
    if (found == state_->connects.end()) return peers;
    // Each Peer copies the shared pointer, so the Peers name the same connections that the
    // program's sockets hold.
    for (const std::shared_ptr<Link>& link : found->second) peers.emplace_back(link);
    return peers;
}

void InMemoryNet::name(const std::string& host, const std::string& ipv6_address) {
    std::lock_guard<std::mutex> lock(name_service().mutex);
    name_service().names[host] = ipv6_address;
}

void InMemoryNet::limit_sockets(int open_most) {
    state_->open_most = open_most;
    // Recomputes the name service's limit flag at once, since lookups read that flag rather than
    // the socket count.
    state_->note_socket_count();
}

std::size_t InMemoryNet::open_sockets() const noexcept {
    return state_->sockets.size();
}

void InMemoryNet::fail_watches(int count) {
    state_->failing_watches = count;
}

double InMemoryNet::now() const noexcept {
    return state_->clock;
}

void InMemoryNet::advance(double seconds) noexcept {
    // The clock moves only here and when a wait with nothing ready lets its time-out pass.
    state_->clock += seconds;
}

const std::vector<std::string>& InMemoryNet::faults() const noexcept {
    return state_->faults;
}

}  // namespace tarvex::test
