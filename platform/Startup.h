#ifndef QLI_PLATFORM_STARTUP_H
#define QLI_PLATFORM_STARTUP_H

#include "platform/ExitCodes.h"

namespace platform {

// Runs the program's body once, then its finalization; a registry error that
// escapes the body is reported instead. Returns the process's exit code: the
// body's, or kExitUnhandledError.
int RunProgram(int (*body)(), void (*finalization)());

} // namespace platform

#endif
