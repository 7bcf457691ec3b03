#pragma once

// The one way both programs relay a flow's replies towards its peer. They are taken from
// the flow's socket a batch at a time, up to a pass's budget, and the whole ones of each
// batch are sent on together, a batch at a time for as long as there is room. What
// finds no room is dropped at once (the peer's socket is full, so the rest would find
// none either); a datagram whose send failed is dropped alone, and the rest go on.

#include <cstddef>
#include <span>
#include <vector>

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

// Takes what waits on the flow's `socket` into `batch`, up to `most` datagrams in this
// pass. Of each batch taken, the datagrams that came whole and within `largest` bytes
// are put in `outgoing` and `send()` is called; each other one is told to `unfit`.
// False when a receive failed: the flow has ended (its peer refused a datagram, or its
// socket failed).
template <class Unfit, class Send>
bool take_replies(const net::Socket& socket, net::DatagramBatch& batch, std::vector<net::OutgoingDatagram>& outgoing,
                  std::size_t most, std::size_t largest, Unfit&& unfit, Send&& send) {
    for (std::size_t taken = 0; taken < most;) {
        std::size_t got = 0;
        try {
            got = net::receive_on_flow(socket, batch);
        } catch (const SystemError&) {
            return false;
        }
        if (got == 0) return true;
        taken += got;
        outgoing.clear();
        for (std::size_t index = 0; index < got; ++index) {
            if (batch[index].truncated || batch[index].size > largest) {
                unfit();
                continue;
            }
            outgoing.push_back(batch.outgoing(index));
        }
        send();
        if (batch.drained()) return true;
    }
    return true;
}

}  // namespace tarvex
