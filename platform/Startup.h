#ifndef QLI_PLATFORM_STARTUP_H
#define QLI_PLATFORM_STARTUP_H

namespace platform {

constexpr int kExitNormal = 0;
constexpr int kExitUnhandledError = 1;

// Runs the program's body once, then its finalization; a registry error that
// escapes the body is reported instead. Returns the process's exit code.
int RunProgram(void (*body)(), void (*finalization)());

} // namespace platform

#endif
