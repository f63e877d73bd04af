#include "platform/Platform.h"

#include <cstdlib>

namespace platform {
namespace {
Platform* installed = nullptr;
}

void InstallPlatform(Platform* os) { installed = os; }

Platform& Os() {
  // Every entry point installs a platform first; reaching here without one
  // is a programming error, not a run-time condition.
  if (installed == nullptr)
    std::abort();
  return *installed;
}

} // namespace platform
