#include "platform/Startup.h"

#include "platform/ErrorReport.h"
#include "platform/Registry.h"

namespace platform {

int RunProgram(void (*body)(), void (*finalization)()) {
  int exitCode = kExitNormal;
  try {
    body();
  } catch (const ERegistryException& e) {
    ReportUnhandledError(e);
    exitCode = kExitUnhandledError;
  }
  finalization();
  return exitCode;
}

} // namespace platform
