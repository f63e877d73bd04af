#include "platform/Startup.h"

#include "platform/ErrorReport.h"
#include "platform/Registry.h"

namespace platform {

int RunProgram(int (*body)(), void (*finalization)()) {
  int exitCode = 0;
  try {
    exitCode = body();
  } catch (const ERegistryException& e) {
    // Caught here, outside the body: the unwinding has freed the body's
    // registry reader, which closes its key, so no key stays open while the
    // report waits for the user.
    ReportUnhandledError(e);
    exitCode = kExitUnhandledError;
  }
  finalization();
  return exitCode;
}

} // namespace platform
