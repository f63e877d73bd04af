// What the run with an administrator's rights may write and read. It follows
// a registry value and a pack folder that the user, and any program of the
// user's, can change, so it takes nothing on trust that the user's own
// rights would not have reached: every path is judged by its final path, as
// Windows resolves it through links.
#ifndef QLI_INSTALLER_CONFINEMENT_H
#define QLI_INSTALLER_CONFINEMENT_H

#include "platform/Platform.h"

#include <string>

// Whether folder (the program folder, as registered) is one that no run with
// raised rights writes into: a drive's root, the Windows folder or anything
// below it, the Program Files and Common Files folders and ProgramData
// themselves, the All Users Startup folder or anything below it, a folder on
// a share, or one whose final path cannot be had.
bool IsSystemFolder(const std::string& folder);

// The same of a final path already had.
bool IsSystemFinalPath(const std::string& final);

// The two folders of the run with raised rights, judged once before its
// first file: full paths as named, final paths as Windows resolved them
// then. Every file is held to these, so that a link on the way re-pointed
// later (a junction any user may make) leads nowhere new.
struct JudgedFolders {
  std::string packFull;
  std::string packFinal;
  std::string programFull;
  std::string programFinal;
};

// Judges packDir and programDir; false where a final path cannot be had or
// the program folder is a system folder (see IsSystemFolder): then nothing
// is placed.
bool JudgeFolders(const std::string& packDir, const std::string& programDir,
                  JudgedFolders& judged);

// The final paths a file's source, destination and the destination's
// temporary must have below the judged folders, where no link lies between.
struct ConfinedPaths {
  std::string source;
  std::string destination;
  std::string temporary;
  // Whether a copy over the destination in place may write it (not where
  // it has another name, whose file that would change too, nor where
  // nothing is there yet).
  bool inPlace = false;
};

// Whether the run with raised rights may copy source, in the judged pack
// folder, to destination, in the judged program folder, as name: no ":" in
// name; both files reached through no link below their folders, as they are
// now; a source with one name only. This looks before anything is opened;
// what is opened is then held to paths (IsAt), whatever has changed since.
bool MayPlaceConfined(const std::string& name, const std::string& source,
                      const std::string& destination,
                      const JudgedFolders& judged, ConfinedPaths& paths);

// The final path of rest (names below a folder) where the folder's own
// final path is folderFinal and no link lies between.
std::string FinalPathBelow(const std::string& folderFinal,
                           const std::string& rest);

// Whether the open file is a plain file (no folder, no link opened as
// itself) of one name that lies at final; facts: what its handle told.
bool IsAt(platform::Handle file, const std::string& final,
          platform::Platform::FileFacts& facts);

#endif
