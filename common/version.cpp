#include "common/version.h"

namespace tarvex {

// TARVEX_VERSION is the CMake project version, defined for this file alone.
const char* const version = TARVEX_VERSION;

}  // namespace tarvex
