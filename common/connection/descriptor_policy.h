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
// The clock is passed in, so that the rules can be tried without waiting.

namespace tarvex {

class DescriptorPolicy {
   public:
    static constexpr double pause_seconds = 1.0;
    // At most one record of a shortage in this many seconds.
    static constexpr double record_seconds = 1.0;

    // A shortage met at `now`: accepting pauses for pause_seconds from now, a pause under
    // way starts again, and descriptors are short until it ends. True when the shortage
    // is to be recorded: none was in the last record_seconds.
    bool ran_out(double now) noexcept;
    // The loop closed connections of its own accord (a pair ended): while paused, the
    // pause ends at the next resume_due(), also when descriptors ran out again since
    // (connections that wait for a lookup are asked again only then). That costs at
    // most one more shortage for each pass in which pairs ended.
    void gave_back() noexcept;
    // True while accepting is paused.
    bool paused() const noexcept { return resume_at_ != 0; }
    // True while a connection that finds no descriptor waits for one.
    bool short_of_descriptors() const noexcept { return paused(); }
    // True once, at the first call at or after the end of a pause (its second run out,
    // or descriptors given back): descriptors are no longer short, and the connections
    // whose lookup found none ask again.
    bool resume_due(double now) noexcept;

    // Whether the loop accepts now, with `connections_waiting` for a descriptor.
    bool accepting(bool connections_waiting) const noexcept { return !paused() && !connections_waiting; }
    // Before the wait: true when the listeners go back into it.
    bool listeners_back(bool connections_waiting) noexcept;
    // After the pass: true when the listeners go out of the wait, again each pass while
    // the loop does not accept (a scan may have opened new ones).
    bool listeners_out(bool connections_waiting) noexcept;

   private:
    double resume_at_ = 0;
    bool given_back_ = false;  // during the pause under way
    bool recorded_ = false;    // a shortage has been recorded, at last_record_
    double last_record_ = 0;
    bool listeners_out_ = false;  // taken out of the wait, not yet put back
};

}  // namespace tarvex
