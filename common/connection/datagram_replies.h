#pragma once

// The one way both programs send a flow's replies towards its peer: a batch at a time,
// for as long as there is room. What finds no room is dropped at once (the peer's
// socket is full, so the rest would find none either); a datagram whose send failed is
// dropped alone, and the rest go on.

#include <cstddef>
#include <span>

#include "common/error.h"
#include "common/os/net.h"

namespace tarvex {

// `send` sends what it can of a batch and says how many went (0: no room); `no_room`
// is told how many are dropped for want of room, `failed` that one is dropped after a
// failed send. True when a send went through, if only to find no room; false when
// every send failed or there was nothing to send.
template <class Send, class NoRoom, class Failed>
bool send_replies(std::span<const net::OutgoingDatagram> rest, Send&& send, NoRoom&& no_room, Failed&& failed) {
    bool answered = false;
    while (!rest.empty()) {
        try {
            std::size_t sent = send(rest);
            answered = true;
            if (sent == 0) {
                no_room(rest.size());
                break;
            }
            rest = rest.subspan(sent);
        } catch (const SystemError&) {
            failed();
            rest = rest.subspan(1);
        }
    }
    return answered;
}

}  // namespace tarvex
