#ifndef QLI_INSTALLER_COPYTOPROGRAMDIR_H
#define QLI_INSTALLER_COPYTOPROGRAMDIR_H

#include <string>

// The language file, placed last.
constexpr const char* kLanguageFile = "QUILLFEN.LNG";

// Copies name, relative to the installer's own folder, to the same name
// relative to the folder of ProgramExePath, replacing what is there. The name
// is used as given. True when the copy succeeded. The new file is written
// beside the old one under a temporary name, flushed to disk and renamed over
// it, so that whatever fails, a power cut too, the old file is left whole.
// Where Windows refuses that way (the folder lets the user change the file
// but not create one, or the file is held open), the file is copied over the
// old one in place, as a plain copy would.
// confined: for a run with more rights than the user's own, refused unless
// the confinement lets the name through (installer/Confinement.h).
bool CopyToProgramDir(const std::string& name, bool confined = false);

// Whether the folder of ProgramExePath needs more rights than this user's to
// be installed into: it refuses a new file, or the language file in it (not
// read-only) refuses to be opened for writing, with access denied. Any other
// answer, or a probe's leftover that is not its own, counts as no. Leaves
// nothing.
bool ProgramDirNeedsAdministrator();

#endif
