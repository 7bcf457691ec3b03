#include "common/connection/outbound.h"

#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "common/os/system.h"

namespace tarvex {

namespace {

constexpr Interest connect_interest{.connect = true};

}  // namespace

OutboundConnections::OutboundConnections(Poller& poller, ConnectionTable& table, PairRelay& relay,
                                         DescriptorPolicy& policy, FailureReport report, Resolver::Lookup lookup)
    : poller_(poller),
      table_(table),
      relay_(relay),
      report_(std::move(report)),
      lookup_(std::move(lookup)),
      policy_(policy) {}

OutboundConnections::~OutboundConnections() {
    close_all();
}

void OutboundConnections::connect(net::Socket accepted, const net::Address& target, const net::Address* source,
                                  Extras extras) {
    Connection& connection = table_.open(std::move(accepted));
    connection.route.where = "connect " + target.text();
    if (source != nullptr) connection.route.source = *source;
    connection.route.preface = std::move(extras.preface);
    connection.hold = std::move(extras.hold);
    connection.route.address = target;
    connection.route.waits_at_limit = true;
    // Tried again with the answers, first in line.
    if (!start(connection, target, true)) answers_.push_back(connection.id);
}

void OutboundConnections::connect_by_name(net::Socket accepted, const std::string& host, int port) {
    Connection& connection = table_.open(std::move(accepted));
    connection.route.where = "connect [" + host + "]:" + std::to_string(port);
    connection.route.host = host;
    connection.route.port = port;
    table_.move_to(connection, ConnectionState::looking_up);
    request_lookup(connection);
}

void OutboundConnections::request_lookup(Connection& connection) {
    try {
        if (!resolver_) resolver_ = std::make_unique<Resolver>(poller_, lookup_);
        resolver_->request(connection.id, connection.route.host, connection.route.port);
    } catch (const SystemError& failure) {
        fail(connection, failure);
        return;
    }
    connection.route.lookup_under_way = true;
}

bool OutboundConnections::start(Connection& connection, const net::Address& target, bool may_wait) {
    const net::Address* source = connection.route.source ? &*connection.route.source : nullptr;
    net::Connecting connecting;
    try {
        connecting = net::start_connect(target, connection.route.where, source);
    } catch (const SystemError& failure) {
        bool exhausted = net::is_descriptor_exhaustion(failure);
        bool short_of_descriptors = policy_.short_of_descriptors();
        // One given its target waits unless another loop's waits already (asked only for
        // a shortage: the answer takes the process's turn); a looked-up one waits while
        // descriptors may come back.
        bool waits = may_wait && exhausted &&
                     (connection.route.waits_at_limit ? policy_.waits_for_descriptor()
                                                      : short_of_descriptors && descriptors_may_come_back());
        if (waits) {
            // The first to meet a shortage tells of it; those that meet it again while it
            // lasts do not start the pause again.
            if (!short_of_descriptors && policy_.ran_out(sys::monotonic_seconds())) {
                log::error(log::fill("out of descriptors - a connection to %s waits for its socket", {target.text()}),
                           &failure);
            }
            table_.move_to(connection, ConnectionState::waiting_for_descriptor);
            return false;
        }
        fail(connection, failure);
        return true;
    }
    connection.s2 = std::move(connecting.socket);
    if (connecting.connected) {
        join_relay(connection);
        return true;
    }
    try {
        poller_.watch(connection.s2, connection.s2_side, connect_interest);
    } catch (const SystemError& failure) {
        fail(connection, failure);
        return true;
    }
    table_.move_to(connection, ConnectionState::connecting);
    return true;
}

void OutboundConnections::serve() {
    closed_for_descriptor_ = false;
    for (std::uint64_t id : table_.ready_in_order()) {
        Connection* connection = table_.find(id);
        if (connection == nullptr || connection->state != ConnectionState::connecting) continue;
        if (table_.take_ready(*connection)) finish(*connection, connection->s2_ready);
    }
    finish_lookups();
}

void OutboundConnections::finish_lookups() {
    take_answers();
    act_on_answers();
}

void OutboundConnections::finish(Connection& connection, const Readiness& readiness) {
    if (!(readiness.writable || readiness.failed)) return;
    try {
        net::finish_connect(connection.s2, readiness.failed, connection.route.where);
    } catch (const SystemError& failure) {
        fail(connection, failure);
        return;
    }
    join_relay(connection);
}

void OutboundConnections::join_relay(Connection& connection) {
    try {
        if (!connection.route.preface.empty()) send_preface(connection);
        // The relay watches s2 anew, for relaying.
        relay_.join(connection);
    } catch (const SystemError& failure) {
        // The pair could not be watched and is closed: a failed connect to its client.
        fail(connection, failure);
    }
}

void OutboundConnections::send_preface(Connection& connection) {
    try {
        net::send_preface(connection.s2, connection.route.preface, "send preface, " + connection.route.where);
    } catch (const SystemError&) {
        // Still in the wait, for its connect.
        poller_.forget_closing(connection.s2);
        connection.s2 = net::Socket();
        throw;
    }
}

void OutboundConnections::take_answers() {
    if (!resolver_) return;
    for (Resolver::Answer& answer : resolver_->take_answers()) {
        Connection* connection = table_.find(answer.id);
        if (connection == nullptr || !connection->route.lookup_under_way) continue;
        connection->route.lookup_under_way = false;
        connection->route.address = std::move(answer.address);
        connection->route.lookup_failure = answer.failure;
        answers_.push_back(answer.id);
    }
}

void OutboundConnections::act_on_answers() {
    // One at a time off the queue: should one fail in a way the loop does not survive,
    // the answers after it stay, and so does one that waits for a descriptor.
    while (!answers_.empty()) {
        Connection* connection = table_.find(answers_.front());
        answers_.pop_front();
        if (connection == nullptr) continue;
        std::uint64_t id = connection->id;
        bool acted;
        try {
            acted = act_on(*connection);
        } catch (...) {
            // Not a failure of the connection's own, and not survived: it ends unreported.
            if (Connection* failed = table_.find(id)) fail_quietly(*failed);
            throw;
        }
        if (!acted) {
            // The answers after it would find no descriptor either.
            answers_.push_front(id);
            break;
        }
    }
    if (std::exchange(ask_again_now_, false)) ask_again();
}

bool OutboundConnections::act_on(Connection& connection) {
    Route& route = connection.route;
    if (route.address) return start(connection, *route.address, true);
    std::exception_ptr lookup_failure = std::exchange(route.lookup_failure, nullptr);
    try {
        std::rethrow_exception(lookup_failure);
    } catch (const SystemError& failure) {
        bool exhausted = net::is_descriptor_exhaustion(failure);
        // Where no pair or connect could give a descriptor back, the connections on
        // their way hold them all: waiting, they would wait out every pause.
        if (policy_.short_of_descriptors() && exhausted && descriptors_may_come_back()) {
            // Looked up again at resume().
            table_.move_to(connection, ConnectionState::waiting_for_descriptor);
            return true;
        }
        fail(connection, failure);
        // Its accepted socket is gone: the lookups that failed with it have a
        // descriptor now, and one lookup answers them all.
        if (exhausted) ask_again_now_ = true;
    }
    return true;
}

bool OutboundConnections::descriptors_may_come_back() const noexcept {
    return closed_for_descriptor_ || relay_.size() > 0 || table_.count(ConnectionState::connecting) > 0;
}

void OutboundConnections::fail(Connection& connection, const SystemError& failure) {
    // A shortage is recorded once a second at most: the connections closed for one
    // within a second of its record close without one of their own.
    bool exhausted = net::is_descriptor_exhaustion(failure);
    // Its accepted socket is a descriptor for the others that wait.
    if (exhausted) closed_for_descriptor_ = true;
    bool recorded = !exhausted || policy_.ran_out(sys::monotonic_seconds());
    if (recorded) report_(failure);
    fail_quietly(connection);
}

void OutboundConnections::fail_quietly(Connection& connection) noexcept {
    if (connection.s2.is_open()) poller_.forget_closing(connection.s2);
    table_.close(connection);
}

void OutboundConnections::resume() {
    ask_again();
}

void OutboundConnections::ask_again() {
    // Those whose lookup found no descriptor: asked again together, they are answered by
    // one lookup. Waiting connections are few and short-lived, so a look over the table
    // once a pause ends costs little.
    if (table_.count(ConnectionState::waiting_for_descriptor) == 0) return;
    for (auto next = table_.begin(); next != table_.end();) {
        Connection& connection = (next++)->second;
        const Route& route = connection.route;
        bool lookup_failed = connection.state == ConnectionState::waiting_for_descriptor && !route.address &&
                             !route.lookup_under_way && !route.lookup_failure;
        if (lookup_failed) request_lookup(connection);
    }
}

void OutboundConnections::close_all() noexcept {
    for (auto next = table_.begin(); next != table_.end();) {
        Connection& connection = (next++)->second;
        if (connection.state == ConnectionState::relaying || connection.state == ConnectionState::half_closed) continue;
        fail_quietly(connection);
    }
    answers_.clear();
}

}  // namespace tarvex
