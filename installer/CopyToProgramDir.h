#ifndef QLI_INSTALLER_COPYTOPROGRAMDIR_H
#define QLI_INSTALLER_COPYTOPROGRAMDIR_H

#include <string>

// Copies name, relative to the installer's own folder, to the same name
// relative to the folder of ProgramExePath, replacing what is there. The name
// is used as given. True when the copy succeeded. Whatever fails, the file it
// replaces is left whole: the new one is written beside it under a temporary
// name and renamed over it only once complete.
bool CopyToProgramDir(const std::string& name);

#endif
