#ifndef QLI_INSTALLER_RUNINSTALLER_H
#define QLI_INSTALLER_RUNINSTALLER_H

// Exit codes of a run that reaches its end, for scripts; 1 is the error
// report's (platform/Startup.h). Not installed: nothing copied. A named file
// failed: the language file was copied, not every other one. The language
// file failed: whatever the others gave.
constexpr int kExitInstalled = 0;
constexpr int kExitNotInstalled = 2;
constexpr int kExitNamedFileFailed = 3;
constexpr int kExitLanguageFileFailed = 4;

// The whole run: find the installed application, copy every file named on the
// command line and then the language file into its folder, and tell the user.
// Returns the exit code.
int RunInstaller();

// The program around the run: the run, then emptying ProgramExePath; an
// unreadable registry value ends it with the error report. The exit code.
int InstallerMain();

#endif
