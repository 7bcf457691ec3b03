// Linked into every program of a sanitizer build (TARVEX_SANITIZE) together with
// -Wl,--wrap=_Exit. The failure hook ends a program through std::_Exit, which skips
// LeakSanitizer's check at exit; the client never ends otherwise. So the check runs
// here first. Nothing has been unwound at that point (the failure was not caught), so
// whatever the program still holds is reachable from its stack, and only memory that
// was really lost is reported.

#include <sanitizer/lsan_interface.h>

extern "C" [[noreturn]] void __real__Exit(int status);

extern "C" [[noreturn]] void __wrap__Exit(int status) {
    __lsan_do_leak_check();
    __real__Exit(status);
}
