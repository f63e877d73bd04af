// What the run with an administrator's rights may write and read. It follows
// a registry value and a pack folder that the user, and any program of the
// user's, can change, so it takes nothing on trust that the user's own
// rights would not have reached: every path is judged by its final path, as
// Windows resolves it through links.
#ifndef QLI_INSTALLER_CONFINEMENT_H
#define QLI_INSTALLER_CONFINEMENT_H

#include <string>

// Whether folder (the program folder, as registered) is one that no run with
// raised rights writes into: a drive's root, the Windows folder or anything
// below it, the Program Files and Common Files folders and ProgramData
// themselves, the All Users Startup folder or anything below it, a folder on
// a share, or one whose final path cannot be had.
bool IsSystemFolder(const std::string& folder);

// Whether the run with raised rights may copy source, in packDir, to
// destination, in programDir, as name: no ":" in name; both files reached
// through no link below their folders, their final paths inside the folders'
// own; a source with one name only. inPlace: whether a copy over the
// destination in place may write it (not where it has another name, whose
// file that would change too, nor where nothing is there yet).
bool MayPlaceConfined(const std::string& name, const std::string& source,
                      const std::string& packDir,
                      const std::string& destination,
                      const std::string& programDir, bool& inPlace);

#endif
