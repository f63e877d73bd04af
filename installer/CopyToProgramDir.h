#ifndef QLI_INSTALLER_COPYTOPROGRAMDIR_H
#define QLI_INSTALLER_COPYTOPROGRAMDIR_H

#include <string>

// Copies name, relative to the installer's own folder, to the same name
// relative to the folder of ProgramExePath, replacing what is there. The name
// is used as given. True when the copy succeeded. The new file is written
// beside the old one under a temporary name, flushed to disk and renamed over
// it, so that whatever fails, a power cut too, the old file is left whole.
// Where Windows refuses that way (the folder lets the user change the file
// but not create one, or the file is held open), the file is copied over the
// old one in place, as a plain copy would.
// confined: refused unless both full paths lie inside their folders, for a
// run with more rights than the user's own.
bool CopyToProgramDir(const std::string& name, bool confined = false);

// Whether the folder of ProgramExePath refuses to let this user make a file
// in it (access denied); any other answer counts as no. Leaves nothing.
bool ProgramDirRefusesNewFiles();

#endif
