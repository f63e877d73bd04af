#ifndef QLI_INSTALLER_RUNINSTALLER_H
#define QLI_INSTALLER_RUNINSTALLER_H

// Exit codes of a run that reaches its end, for scripts; 1 is the error
// report's (platform/Startup.h).
constexpr int kExitInstalled = 0;           // every file copied
constexpr int kExitNotInstalled = 2;        // nothing copied
constexpr int kExitNamedFileFailed = 3;     // the language file copied, not all others
constexpr int kExitLanguageFileFailed = 4;  // whatever the others gave

// The whole run: find the installed application, copy every file named on the
// command line and then the language file into its folder, and tell the user.
// Returns the exit code.
int RunInstaller();

// The program around the run: the run, then emptying ProgramExePath; an
// unreadable registry value ends it with the error report. The exit code.
int InstallerMain();

#endif
