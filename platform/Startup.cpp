#include "platform/Startup.h"

#include "platform/ErrorReport.h"
#include "platform/Registry.h"

namespace platform {

int RunProgram(int (*body)(), void (*finalization)()) {
  int exitCode = 0;
  try {
    exitCode = body();
  } catch (const ERegistryException& e) {
    ReportUnhandledError(e);
    exitCode = kExitUnhandledError;
  }
  finalization();
  return exitCode;
}

} // namespace platform
