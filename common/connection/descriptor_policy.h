#pragma once

// What a loop does at its descriptor limit, in one place. A shortage (an accept, a
// lookup, a socket or a connect that failed for want of a descriptor or of buffers) is
// reported once, by the step that met it, and then:
//   - accepting pauses for a second: the listeners leave the wait, so the connections
//     waiting in their backlogs neither spin the loop nor flood the log;
//   - until the pause has run out, a connection that finds no descriptor waits for one
//     (waiting_for_descriptor) instead of failing with a record of its own, so a
//     shortage writes about one record a second;
//   - the listeners stay out of the wait while any connection waits for a descriptor:
//     the descriptors that come back go to the connections already accepted first.
// The clock is passed in, so that the rules can be tried without waiting.

namespace tarvex {

class DescriptorPolicy {
   public:
    static constexpr double pause_seconds = 1.0;

    // A shortage met at `now` (and reported): accepting pauses for pause_seconds from
    // now, a pause under way starts again, and descriptors are short until it runs out.
    void ran_out(double now) noexcept;
    // True while accepting is paused.
    bool paused() const noexcept { return resume_at_ != 0; }
    // True while a connection that finds no descriptor waits for one.
    bool short_of_descriptors() const noexcept { return paused(); }
    // True once, at the first call at or after the end of a pause: descriptors are no
    // longer short, and the connections whose lookup found none ask again.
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
    bool listeners_out_ = false;  // taken out of the wait, not yet put back
};

}  // namespace tarvex
