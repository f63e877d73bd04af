// The program's exit codes, for scripts: those of a run that reaches its
// end, and the error report's.
#ifndef QLI_PLATFORM_EXITCODES_H
#define QLI_PLATFORM_EXITCODES_H

namespace platform {

// Every file was installed.
constexpr int kExitInstalled = 0;
// The report of an unhandled registry error (platform/Startup.h).
constexpr int kExitUnhandledError = 1;
// Quillfen is not installed: nothing copied.
constexpr int kExitNotInstalled = 2;
// A named file failed: the language file was copied, not every other one.
constexpr int kExitNamedFileFailed = 3;
// The language file failed: whatever the others gave.
constexpr int kExitLanguageFileFailed = 4;

} // namespace platform

#endif
