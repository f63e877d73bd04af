#ifndef QLI_INSTALLER_PROGRAMEXEPATH_H
#define QLI_INSTALLER_PROGRAMEXEPATH_H

#include <string>

// The registered full path of the installed application's executable: empty
// until the run reads it, emptied again when the program finishes.
extern std::string ProgramExePath;

#endif
