#pragma once

// The one rule for a blocking POSIX call that a signal cut short (EINTR): it is resumed,
// unless the signal was the console interrupt, which throws ConsoleInterrupt. The
// console interrupt's handler is installed without SA_RESTART so that every blocking
// call returns to this rule. The readiness wait alone keeps another: it takes the
// console interrupt as an event, woken through console_interrupt_descriptor, and throws
// nothing for it (poller.h). For the POSIX implementation files only.

#include <cerrno>

#include "common/os/system.h"

namespace tarvex::sys {

// A descriptor that turns readable when the console interrupt arrives (its handler and
// request_console_interrupt mark it) and stays so until clear_console_interrupt: the
// readiness wait watches it, so that an interrupt wakes the wait wherever the signal
// lands and however close before the wait it came. Made on first use, for the life of
// the process; -1 when the system gave none (the wait then sees the flag only through
// EINTR on the loop's own thread).
int console_interrupt_descriptor() noexcept;

// Runs `call` until `interrupted(result)` is false, and returns that last result with
// errno as the call left it. Throws ConsoleInterrupt when a call was interrupted and the
// console interrupt has arrived. For calls that report EINTR their own way.
template <typename Call, typename Interrupted>
auto resume_interrupted(Call call, Interrupted interrupted) {
    for (;;) {
        auto result = call();
        if (!interrupted(result)) return result;
        throw_if_console_interrupted();
    }
}

// The same for the usual form: a negative result with errno EINTR.
template <typename Call>
auto resume_interrupted(Call call) {
    return resume_interrupted(call, [](auto result) { return result < 0 && errno == EINTR; });
}

}  // namespace tarvex::sys
