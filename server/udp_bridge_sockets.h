#pragma once

// The sockets of UdpBridges as its two files see them: a bridge socket and one client's
// flow, each registered with the wait under itself, and how much of a socket one pass
// takes. Private to server/udp_bridge*.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/os/net.h"
#include "common/os/poller.h"
#include "server/udp_bridge.h"

namespace tarvex {

// At most this many datagrams per ready socket and pass: a flood on one waits for the
// next pass rather than holding the others.
inline constexpr std::size_t datagrams_per_pass = 64;
// Taken from a socket by one receive (on Linux one recvmmsg): half a pass, so that the
// room for them stays small (32 of the largest datagrams, 2 MiB, of which only what the
// datagrams filled is ever touched).
inline constexpr std::size_t datagrams_per_receive = 32;

// A bridge socket, registered with the wait under itself.
class UdpBridges::Bridge final : public ReadyHandler {
   public:
    Bridge(UdpBridges& bridges, net::Socket bridge_socket, int bridged_port, bool loopback)
        : socket(std::move(bridge_socket)), port(bridged_port), on_loopback(loopback), bridges_(bridges) {
        bridges_.poller_.watch(socket, *this, {.read = true});
    }
    void ready(const Readiness& readiness) override {
        if (readiness.readable || readiness.failed) bridges_.serve_bridge(*this);
    }

    net::Socket socket;
    const int port;
    const bool on_loopback;

   private:
    UdpBridges& bridges_;
};

// One client's flow: its own socket towards the service, registered under itself.
class UdpBridges::Flow final : public ReadyHandler {
   public:
    Flow(UdpBridges& bridges, UdpFlowTable::Id flow_id, Bridge& flow_bridge, net::Socket flow_socket,
         const net::BridgeDatagram& first)
        : id(flow_id),
          bridge(flow_bridge),
          socket(std::move(flow_socket)),
          client(first.peer),
          local(first.local),
          local_interface(first.local_interface),
          bridges_(bridges) {
        bridges_.poller_.watch(socket, *this, {.read = true});
    }
    void ready(const Readiness& readiness) override {
        if (readiness.readable || readiness.failed) bridges_.serve_flow(*this);
    }

    const UdpFlowTable::Id id;
    Bridge& bridge;
    net::Socket socket;
    const net::Address client;
    // Where the client sent to: its replies leave from there.
    const std::array<std::uint8_t, 16> local;
    const std::uint32_t local_interface;

   private:
    UdpBridges& bridges_;
};

}  // namespace tarvex
