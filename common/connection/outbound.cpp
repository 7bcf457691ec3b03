#include "common/connection/outbound.h"

#include <utility>

#include "common/connection/resolver.h"
#include "common/error.h"
#include "common/log.h"

namespace tarvex {

namespace {

constexpr Interest connect_interest{false, false, false, true};

}  // namespace

OutboundConnections::OutboundConnections(Poller& poller, PairRelay& relay, FailureReport report)
    : poller_(poller), relay_(relay), report_(std::move(report)) {}

OutboundConnections::~OutboundConnections() {
    close_all();
}

void OutboundConnections::connect(net::Socket accepted, const net::Address& target, const net::Address* source) {
    start(next_id_++, Pending{std::move(accepted), "connect " + target.text(), {}}, target, source);
}

void OutboundConnections::connect_by_name(net::Socket accepted, const std::string& host, int port) {
    std::uint64_t id = next_id_++;
    std::string where = "connect [" + host + "]:" + std::to_string(port);
    try {
        if (!resolver_) resolver_ = std::make_unique<Resolver>(poller_);
        resolver_->request(id, host, port);
    } catch (const SystemError& failure) {
        Pending pending{std::move(accepted), std::move(where), {}};
        fail(pending, failure);
        return;
    }
    looking_up_.emplace(id, Lookup{std::move(accepted), std::move(where)});
}

void OutboundConnections::start(std::uint64_t id, Pending pending, const net::Address& target,
                                const net::Address* source) {
    net::Connecting connecting;
    try {
        connecting = net::start_connect(target, pending.where, source);
    } catch (const SystemError& failure) {
        fail(pending, failure);
        return;
    }
    if (connecting.connected) {
        relay_.add(std::move(pending.accepted), std::move(connecting.socket));
        return;
    }
    pending.outbound = std::move(connecting.socket);
    try {
        poller_.watch(pending.outbound, outbound_token_flag | id, connect_interest);
    } catch (const SystemError& failure) {
        fail(pending, failure);
        return;
    }
    connecting_.emplace(id, std::move(pending));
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
    relay_.add(std::move(pending.accepted), std::move(pending.outbound));
}

void OutboundConnections::finish_lookups() {
    if (!resolver_) return;
    for (Resolver::Answer& answer : resolver_->take_answers()) {
        auto found = looking_up_.find(answer.id);
        if (found == looking_up_.end()) continue;
        Pending pending{std::move(found->second.accepted), std::move(found->second.where), {}};
        looking_up_.erase(found);
        if (answer.address) {
            start(answer.id, std::move(pending), *answer.address, nullptr);
            continue;
        }
        try {
            std::rethrow_exception(answer.failure);
        } catch (const SystemError& failure) {
            fail(pending, failure);
        }
    }
}

void OutboundConnections::fail(Pending& pending, const SystemError& failure) {
    if (net::is_descriptor_exhaustion(failure)) exhausted_ = true;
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

void OutboundConnections::close_all() noexcept {
    for (auto& [id, pending] : connecting_) poller_.forget_closing(pending.outbound);
    connecting_.clear();
    looking_up_.clear();
}

}  // namespace tarvex
