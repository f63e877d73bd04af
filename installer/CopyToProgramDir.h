#ifndef QLI_INSTALLER_COPYTOPROGRAMDIR_H
#define QLI_INSTALLER_COPYTOPROGRAMDIR_H

#include <string>

struct JudgedFolders;

// The language file, placed last.
constexpr const char* kLanguageFile = "QUILLFEN.LNG";
// Appended to the destination, so that the temporary file lies in the same
// folder and the rename never crosses a volume.
constexpr const char* kTemporarySuffix = "~new";

// The installer's own folder, from the full path of its executable (not the
// current directory: the user may start it from anywhere), delimiter kept;
// false where that cannot be had whole.
bool PackFolder(std::string& folder);

// Copies name, relative to the installer's own folder, to the same name
// relative to the folder of ProgramExePath, replacing what is there. The name
// is used as given. True when the copy succeeded. The new file is written
// beside the old one under a temporary name made new, flushed to disk,
// checked whole and renamed over it, so that whatever fails, a power cut too,
// the old file is left whole. Where Windows refuses that way (the folder lets
// the user change the file but not create one, or the file is held open),
// the file is written over the old one in place from a whole copy of its
// own, never from the pack again.
// judged: for a run with more rights than the user's own, the folders it
// judged; every file is then read and written through handles held to them
// (installer/Confinement.h).
bool CopyToProgramDir(const std::string& name,
                      const JudgedFolders* judged = nullptr);

// Whether the folder of ProgramExePath needs more rights than this user's to
// be installed into: it refuses a new file, or the language file in it (not
// read-only) refuses to be opened for writing, with access denied. Any other
// answer, or a probe's leftover that is not its own, counts as no. Leaves
// nothing.
bool ProgramDirNeedsAdministrator();

#endif
