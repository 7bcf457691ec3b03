#pragma once

// The console interrupt's way into the readiness wait on Windows, where its handler (and
// the service's stop control) runs on a thread of its own: after setting the flag, it
// wakes every poller of the process, so that a waiting one ends at once as interrupted.
// For the Windows implementation files only.

namespace tarvex {

// Wakes every Poller that exists now (Poller::wake). Safe from any thread.
void wake_pollers_for_console_interrupt() noexcept;

}  // namespace tarvex
