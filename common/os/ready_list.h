#pragma once

// What one wait found ready, and its handing out to the handlers (poller.h), for both
// pollers: a handler may forget a socket whose readiness is still to be handed out, and
// that socket then gets nothing more. For the poller implementation files only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/os/poller.h"

namespace tarvex {

class ReadyList {
   public:
    void clear() noexcept {
        ready_.clear();
        sockets_.clear();
    }
    // `socket`: the native handle of the registration.
    void add(const Readiness& readiness, std::uint64_t socket) {
        ready_.push_back(readiness);
        sockets_.push_back(socket);
    }
    // The registration of `socket` has gone: what is left of it is handed to no one.
    void withdraw(std::uint64_t socket) noexcept {
        if (!handing_out_) return;
        for (std::size_t i = next_; i < ready_.size(); ++i) {
            if (sockets_[i] == socket) ready_[i].handler = nullptr;
        }
    }
    // Hands each entry to its handler, in order; returns them all.
    const std::vector<Readiness>& hand_out() {
        handing_out_ = true;
        struct Done {
            bool& handing_out;
            ~Done() { handing_out = false; }
        } done{handing_out_};
        for (next_ = 0; next_ < ready_.size();) {
            const Readiness& readiness = ready_[next_++];
            if (readiness.handler != nullptr) readiness.handler->ready(readiness);
        }
        return ready_;
    }

   private:
    std::vector<Readiness> ready_;
    std::vector<std::uint64_t> sockets_;  // ready_[i] is that of sockets_[i]
    std::size_t next_ = 0;                // while handing out: the next to hand out
    bool handing_out_ = false;
};

}  // namespace tarvex
