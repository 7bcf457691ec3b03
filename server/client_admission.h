#pragma once

// Which bridged clients the server serves, decided once per accepted connection before
// anything is connected for it: the operator's --allow prefixes (::1, this host, always)
// and the limit of connections at once per client network (--max-per-network). Pure and
// portable; the loop closes what is refused and writes the records (RefusalRecords).
//
// A client network is the client's /64: a host may take a fresh address of its /64 for
// every connection, so a limit per address would limit nothing. ::1 and link-local
// addresses (fe80::/10) are counted each address on its own (with its zone), as there
// the /64 is every host of the link, or this host.
//
// The counts are the process's: every loop admits through the one ClientAdmission, and
// a connection's hold gives its count back from whichever loop closes it, both under
// one lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/connection/relay.h"
#include "server/server_options.h"

namespace tarvex {

class ClientAdmission {
   public:
    enum class Verdict { admitted, outside_allowed, network_full };
    struct Decision {
        Verdict verdict = Verdict::admitted;
        ConnectionHold hold;  // when admitted and counted: kept for the connection's life
    };

    // `allowed` empty: every client. `max_per_network` connections at once per network;
    // ::1 is counted only when `count_loopback` (the operator gave the limit).
    ClientAdmission(std::vector<Ipv6Prefix> allowed, int max_per_network, bool count_loopback);
    // From the command line; `descriptor_limit` gives the default limit.
    ClientAdmission(const BridgeSettings& settings, long long descriptor_limit);

    Decision admit(const std::array<std::uint8_t, 16>& client, std::uint32_t scope_id);

    int max_per_network() const noexcept { return max_per_network_; }
    // Networks with a connection now; for tests.
    std::size_t networks_counted() const {
        std::lock_guard<std::mutex> lock(counts_->mutex);
        return counts_->by_network.size();
    }

   private:
    struct Network {
        std::array<std::uint8_t, 16> octets;
        std::uint32_t scope_id;
        auto operator<=>(const Network&) const = default;
    };
    struct Counts {
        std::mutex mutex;
        std::map<Network, int> by_network;
    };

    bool allowed(const std::array<std::uint8_t, 16>& client) const noexcept;

    std::vector<Ipv6Prefix> allowed_;
    int max_per_network_;
    bool count_loopback_;
    std::shared_ptr<Counts> counts_;  // shared with the holds, which may outlive this
};

// The refusal records, at most one a second of each kind: the first refusal of a quiet
// spell is written at once, those within the next second only counted into the record
// that follows them. Every loop writes through the one set of them.
class RefusalRecords {
   public:
    // Writes or counts one refusal at `now` (monotonic seconds). `text` has three "%s":
    // the client, the port, the refusals not written since the last record.
    void refused(const char* text, const std::string& client, int port, double now);

   private:
    std::mutex mutex_;
    double last_written_ = -1e9;
    long long unwritten_ = 0;
};

}  // namespace tarvex
