#include "common/connection/outbound.h"

#include <utility>

#include "common/error.h"
#include "common/log.h"

namespace tarvex {

namespace {

constexpr Interest connect_interest{false, false, false, true};

}  // namespace

OutboundConnections::OutboundConnections(Poller& poller, PairRelay& relay, FailureReport report,
                                         Resolver::Lookup lookup)
    : poller_(poller), relay_(relay), report_(std::move(report)), lookup_(std::move(lookup)) {}

OutboundConnections::~OutboundConnections() {
    close_all();
}

void OutboundConnections::connect(net::Socket accepted, const net::Address& target, const net::Address* source,
                                  Extras extras) {
    Pending pending{std::move(accepted), "connect " + target.text(), {}, 0, {}, false, std::move(extras)};
    start(next_id_++, pending, target, source, false);
}

void OutboundConnections::connect_by_name(net::Socket accepted, const std::string& host, int port) {
    request_lookup(
        next_id_++,
        Pending{std::move(accepted), "connect [" + host + "]:" + std::to_string(port), host, port, {}, false, {}});
}

void OutboundConnections::request_lookup(std::uint64_t id, Pending pending) {
    try {
        if (!resolver_) resolver_ = std::make_unique<Resolver>(poller_, lookup_);
        resolver_->request(id, pending.host, pending.port);
    } catch (const SystemError& failure) {
        fail(pending, failure);
        return;
    }
    looking_up_.emplace(id, std::move(pending));
}

bool OutboundConnections::start(std::uint64_t id, Pending& pending, const net::Address& target,
                                const net::Address* source, bool may_wait) {
    net::Connecting connecting;
    try {
        connecting = net::start_connect(target, pending.where, source);
    } catch (const SystemError& failure) {
        if (may_wait && holding_ && net::is_descriptor_exhaustion(failure)) return false;
        fail(pending, failure);
        return true;
    }
    if (connecting.connected) {
        join_relay(pending, std::move(connecting.socket));
        return true;
    }
    pending.outbound = std::move(connecting.socket);
    try {
        poller_.watch(pending.outbound, outbound_token_flag | id, connect_interest);
    } catch (const SystemError& failure) {
        fail(pending, failure);
        return true;
    }
    connecting_.emplace(id, std::move(pending));
    return true;
}

void OutboundConnections::serve(const std::vector<Readiness>& ready) {
    for (const Readiness& readiness : ready) {
        if ((readiness.token & (listener_token_flag | outbound_token_flag)) != outbound_token_flag) continue;
        finish(readiness.token & ~outbound_token_flag, readiness);
    }
    finish_lookups();
}

void OutboundConnections::finish(std::uint64_t id, const Readiness& readiness) {
    auto found = connecting_.find(id);
    if (found == connecting_.end() || !(readiness.writable || readiness.failed)) return;
    Pending pending = std::move(found->second);
    connecting_.erase(found);
    try {
        net::finish_connect(pending.outbound, readiness.failed, pending.where);
    } catch (const SystemError& failure) {
        fail(pending, failure);
        return;
    }
    // The relay takes the socket over under a token of its own.
    join_relay(pending, std::move(pending.outbound));
}

void OutboundConnections::join_relay(Pending& pending, net::Socket outbound) {
    try {
        if (!pending.extras.preface.empty()) send_preface(outbound, pending);
        relay_.add(std::move(pending.accepted), std::move(outbound), std::move(pending.extras.hold));
    } catch (const SystemError& failure) {
        // The pair could not be watched and is closed: a failed connect to its client.
        fail(pending, failure);
    }
}

void OutboundConnections::send_preface(net::Socket& outbound, const Pending& pending) {
    try {
        net::send_preface(outbound, pending.extras.preface, "send preface, " + pending.where);
    } catch (const SystemError&) {
        // Still in the wait under its connect's token.
        poller_.forget_closing(outbound);
        outbound = net::Socket();
        throw;
    }
}

void OutboundConnections::finish_lookups() {
    if (resolver_) {
        for (Resolver::Answer& answer : resolver_->take_answers()) {
            auto found = looking_up_.find(answer.id);
            if (found == looking_up_.end()) continue;
            if (found->second.looked_up_again) --looking_up_again_;
            answered_.push_back({std::move(found->second), std::move(answer)});
            looking_up_.erase(found);
        }
    }
    // One at a time off the queue: should one fail in a way the loop does not survive,
    // the answers after it stay, and so does one that waits for a descriptor.
    while (!answered_.empty()) {
        Answered next = std::move(answered_.front());
        answered_.pop_front();
        if (!act_on(next)) {
            // The answers after it would find no descriptor either.
            answered_.push_front(std::move(next));
            break;
        }
    }
    if (std::exchange(ask_again_now_, false)) ask_again();
}

bool OutboundConnections::act_on(Answered& answered) {
    std::uint64_t id = answered.answer.id;
    if (answered.answer.address) return start(id, answered.pending, *answered.answer.address, nullptr, true);
    try {
        std::rethrow_exception(answered.answer.failure);
    } catch (const SystemError& failure) {
        bool exhausted = net::is_descriptor_exhaustion(failure);
        if (holding_ && exhausted) {
            lookup_again_.emplace_back(id, std::move(answered.pending));
            return true;
        }
        fail(answered.pending, failure);
        // Its accepted socket is gone: the lookups that failed with it have a
        // descriptor now, and one lookup answers them all.
        if (exhausted) ask_again_now_ = true;
    }
    return true;
}

void OutboundConnections::fail(Pending& pending, const SystemError& failure) {
    if (net::is_descriptor_exhaustion(failure)) {
        exhausted_ = true;
        hold();
    }
    report_(failure);
    if (pending.outbound.is_open()) {
        poller_.forget_closing(pending.outbound);
        pending.outbound = net::Socket();
    }
    pending.accepted = net::Socket();
}

bool OutboundConnections::take_exhaustion() noexcept {
    return std::exchange(exhausted_, false);
}

void OutboundConnections::hold() noexcept {
    holding_ = true;
}

void OutboundConnections::resume() {
    holding_ = false;
    ask_again();
}

void OutboundConnections::ask_again() {
    // Asked again together, they are answered by one lookup.
    std::vector<std::pair<std::uint64_t, Pending>> again = std::move(lookup_again_);
    lookup_again_.clear();
    for (auto& [id, pending] : again) {
        pending.looked_up_again = true;
        std::size_t before = looking_up_.size();
        request_lookup(id, std::move(pending));
        looking_up_again_ += looking_up_.size() - before;
    }
}

void OutboundConnections::close_all() noexcept {
    for (auto& [id, pending] : connecting_) poller_.forget_closing(pending.outbound);
    connecting_.clear();
    looking_up_.clear();
    looking_up_again_ = 0;
    answered_.clear();
    lookup_again_.clear();
}

}  // namespace tarvex
