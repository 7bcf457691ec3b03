#include "common/version.h"

namespace tarvex {

const char* const version = "4.3";

}  // namespace tarvex
