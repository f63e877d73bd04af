#ifndef QLI_INSTALLER_RUNINSTALLER_H
#define QLI_INSTALLER_RUNINSTALLER_H

// The whole run: find the installed application, copy every file named on the
// command line and then the language file into its folder, and tell the user.
// Returns the exit code (platform/ExitCodes.h).
int RunInstaller();

// The program around the run: the run, then emptying ProgramExePath; an
// unreadable registry value ends it with the error report. The exit code.
int InstallerMain();

#endif
