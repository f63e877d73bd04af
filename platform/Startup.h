#ifndef QLI_PLATFORM_STARTUP_H
#define QLI_PLATFORM_STARTUP_H

namespace platform {

// The exit code after the report of an unhandled registry error.
constexpr int kExitUnhandledError = 1;

// Runs the program's body once, then its finalization; a registry error that
// escapes the body is reported instead. Returns the process's exit code: the
// body's, or kExitUnhandledError.
int RunProgram(int (*body)(), void (*finalization)());

} // namespace platform

#endif
