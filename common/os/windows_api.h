#pragma once

// The Windows API as every Windows file of the project takes it: without the rarely used
// parts of windows.h, without its min and max macros (they break std::min), and with
// Winsock's headers first, as windows.h must not bring in the old winsock.h.

// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on
