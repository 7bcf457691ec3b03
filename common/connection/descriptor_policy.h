#pragma once

// What a loop does at its descriptor limit, in one place. A shortage (an accept, a
// lookup, a socket or a connect that failed for want of a descriptor or of buffers) is
// told by the step that met it, and then:
//   - accepting pauses: the listeners leave the wait, so the connections waiting in
//     their backlogs neither spin the loop nor flood the log. The pause ends a second
//     after the last shortage, or at the next pass once the relay has closed a pair
//     (gave_back): descriptors have come back, and a backlog of connections that ended
//     while they queued (each ends at its first read) drains in milliseconds instead of
//     a round of them a second;
//   - a shortage is recorded once a second at most (ran_out's answer), however often
//     the pause ends and descriptors run out again;
//   - until the pause has run out, a connection that finds no descriptor waits for one
//     (waiting_for_descriptor) instead of failing with a record of its own;
//   - the listeners stay out of the wait while any connection waits for a descriptor:
//     the descriptors that come back go to the connections already accepted first.
// Descriptors are the process's: where several loops run, a shortage that one meets
// pauses every one (DescriptorShortage) from the next time each asks, the record of it
// comes once a second from all of them together, and while a connection of any loop
// waits for a descriptor no loop accepts, so that the descriptors that come back go to
// it first.
// A connection that must wait for its socket (one given its target, which needs no
// lookup: the server's, the client's to an address literal) is its loop's only one
// that waits, as accepting stops at the shortage it meets; but several loops may each
// have accepted one before any told the others, and their accepted sockets may then
// hold the very descriptors that one of them needs. So the first loop to wait keeps
// its connection, and a connection of another loop that finds no descriptor meanwhile
// gives way: it is closed, as the client's looked-up ones are.
//
// The clock is passed in, so that the rules can be tried without waiting.

#include <atomic>
#include <functional>

namespace tarvex {

class DescriptorPolicy;

// What the loops of a process share of their descriptors, for their policies.
struct DescriptorShortage {
    std::atomic<double> until{0};           // the end of the latest pause that any loop began
    std::atomic<double> last_record{-1e9};  // when any loop last recorded a shortage
    std::atomic<unsigned> given_back{0};    // counts the passes of any loop that closed pairs while paused
    std::atomic<int> loops_waiting{0};      // loops with a connection that waits for a descriptor
    std::function<void()> wake_loops;       // wakes every loop: the last such connection got one,
                                            // or a loop gave descriptors back while paused
    // The loop whose connection waits for a descriptor first; the others' give way.
    std::atomic<const DescriptorPolicy*> first_waiting{nullptr};
};

class DescriptorPolicy {
   public:
    static constexpr double pause_seconds = 1.0;
    // At most one record of a shortage in this many seconds.
    static constexpr double record_seconds = 1.0;

    // From now on a shortage met here is told to `shortage`, and one told there by
    // another loop pauses this one too.
    void share(DescriptorShortage& shortage) noexcept { shared_ = &shortage; }

    // A shortage met at `now`: accepting pauses for pause_seconds from now, a pause under
    // way starts again, and descriptors are short until it ends. True when the shortage
    // is to be recorded: none was in the last record_seconds.
    bool ran_out(double now) noexcept;
    // The loop closed connections of its own accord (a pair ended): while paused, the
    // pause ends at the next resume_due(), also when descriptors ran out again since
    // (connections that wait for a lookup are asked again only then). That costs at
    // most one more shortage for each pass in which pairs ended.
    void gave_back() noexcept;
    // The loop closed connections in its last pass (pairs or not): where another loop
    // has a connection that waits for a descriptor, every loop is woken, so that it asks
    // again now rather than at its next wake.
    void closed_connections() noexcept;
    // Whether a connection that found no descriptor for its socket, and must wait for
    // one, waits: unless another loop's connection waits already, first.
    bool waits_for_descriptor() noexcept;
    // True while accepting is paused (here, or by another loop's shortage).
    bool paused() const noexcept {
        take_on_shared_pause();
        return resume_at_ != 0;
    }
    // True while a connection that finds no descriptor waits for one.
    bool short_of_descriptors() const noexcept { return paused(); }
    // True once, at the first call at or after the end of a pause (its second run out,
    // or descriptors given back): descriptors are no longer short, and the connections
    // whose lookup found none ask again.
    bool resume_due(double now) noexcept;

    // Whether the loop accepts now, with `connections_waiting` for a descriptor (and
    // none waiting in another loop, as the last pass of each told).
    bool accepting(bool connections_waiting) const noexcept {
        return !paused() && !connections_waiting && (shared_ == nullptr || shared_->loops_waiting == 0);
    }
    // Before the wait: true when the listeners go back into it.
    bool listeners_back(bool connections_waiting) noexcept;
    // After the pass: true when the listeners go out of the wait, again each pass while
    // the loop does not accept (a scan may have opened new ones).
    bool listeners_out(bool connections_waiting) noexcept;

   private:
    // A pause that another loop began since this one last looked becomes this one's too.
    void take_on_shared_pause() const noexcept;
    // Tells the other loops whether this one has connections that wait for a descriptor.
    void tell_waiting(bool connections_waiting) noexcept;
    // Whether a shortage met at `now` is recorded, over every loop that shares it.
    bool record_shared(double now) noexcept;

    mutable double resume_at_ = 0;
    DescriptorShortage* shared_ = nullptr;
    mutable double shared_seen_ = 0;  // the shared pause's end as this loop last saw it
    bool told_waiting_ = false;       // counted in the shared loops_waiting
    unsigned given_back_seen_ = 0;    // the shared given_back as this loop last saw it
    bool given_back_ = false;         // during the pause under way
    bool recorded_ = false;           // a shortage has been recorded, at last_record_
    double last_record_ = 0;
    bool listeners_out_ = false;  // taken out of the wait, not yet put back
};

}  // namespace tarvex
