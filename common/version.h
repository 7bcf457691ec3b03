#pragma once

namespace tarvex {

// The one version string both programs report.
extern const char* const version;

}  // namespace tarvex
