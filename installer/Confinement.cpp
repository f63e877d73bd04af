#include "installer/Confinement.h"

#include "installer/CopyToProgramDir.h"

#include "platform/FinalPath.h"
#include "platform/Names.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

#include <cstdint>

namespace {

using platform::Platform;
using Folder = Platform::Folder;

constexpr const char* kLongPrefix = "\\\\?\\";
constexpr const char* kSharePrefix = "\\\\?\\UNC\\";

bool IsDelimiter(char c) { return c == '\\' || c == '/' || c == ':'; }

bool StartsWithName(const std::string& path, const std::string& prefix) {
  return path.size() >= prefix.size() &&
         platform::SameName(path.substr(0, prefix.size()), prefix);
}

// Whether path is folder or lies below it; both final paths (no trailing
// delimiter but a root's).
bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || !StartsWithName(path, folder))
    return false;
  return path.size() == folder.size() || folder.back() == '\\' ||
         path[folder.size()] == '\\';
}

// The final path a name below folder must have when no link lies between.
std::string Below(const std::string& folderFinal, const std::string& rest) {
  if (rest.empty())
    return folderFinal;
  return folderFinal.back() == '\\' ? folderFinal + rest
                                    : folderFinal + "\\" + rest;
}

bool IsRoot(const std::string& final) {
  std::string local = StartsWithName(final, kLongPrefix)
                          ? final.substr(std::string(kLongPrefix).size())
                          : final;
  return local.size() <= 3 && local.size() >= 2 && local[1] == ':';
}

struct SystemFolder {
  Folder folder;
  bool below; // the folder and everything below it, or the folder itself
};

const SystemFolder kSystemFolders[] = {
    {Folder::Windows, true},         {Folder::SystemWindows, true},
    {Folder::CommonStartup, true},   {Folder::ProgramFiles, false},
    {Folder::ProgramFilesX86, false}, {Folder::ProgramFiles64, false},
    {Folder::CommonFiles, false},    {Folder::CommonFilesX86, false},
    {Folder::CommonFiles64, false},  {Folder::ProgramData, false},
};

// The full path of a folder, delimiter kept; false where it has none.
bool FullFolder(const std::string& folder, std::string& full) {
  return platform::FullPathName(folder, full) && !full.empty() &&
         IsDelimiter(full.back());
}

// path's full path, and its names below folderFull (a full path with its
// delimiter); false where path does not lie below it or names a folder.
bool RestBelow(const std::string& path, const std::string& folderFull,
               std::string& full, std::string& rest) {
  if (folderFull.empty() || !platform::FullPathName(path, full) ||
      full.size() <= folderFull.size() || !StartsWithName(full, folderFull))
    return false;
  rest = full.substr(folderFull.size());
  return !IsDelimiter(rest.back());
}

// Whether full, a full path below the folder judged as folderFinal, reaches
// its file through no link now: its final path is the folder's judged final
// path followed by the same names (rest). singleName: set where the file is
// there with one name.
bool Reaches(const std::string& full, const std::string& rest,
             const std::string& folderFinal, bool mustExist,
             bool& singleName) {
  singleName = false;
  std::string final;
  std::uint32_t links = 0;
  platform::WinError error = platform::FinalPathOf(full, final, &links);
  if (error == platform::kNoError) {
    singleName = links == 1;
    return platform::SameName(final, Below(folderFinal, rest));
  }
  if (mustExist || !platform::IsGone(error))
    return false;
  // Nothing there yet: the folder it is made in is judged instead.
  std::string parentRest = platform::DirectoryPart(rest);
  if (!parentRest.empty())
    parentRest.pop_back();
  std::string parentFinal;
  return platform::FinalPathOf(platform::DirectoryPart(full), parentFinal) ==
             platform::kNoError &&
         platform::SameName(parentFinal, Below(folderFinal, parentRest));
}

bool JudgeFolder(const std::string& folder, std::string& full,
                 std::string& final) {
  return FullFolder(folder, full) &&
         platform::FinalPathOf(full, final) == platform::kNoError;
}

} // namespace

bool IsSystemFolder(const std::string& folder) {
  std::string final;
  return platform::FinalPathOf(folder, final) != platform::kNoError ||
         IsSystemFinalPath(final);
}

bool IsSystemFinalPath(const std::string& final) {
  if (StartsWithName(final, kSharePrefix) || IsRoot(final))
    return true;
  for (const SystemFolder& system : kSystemFolders) {
    std::string path;
    std::string systemFinal;
    if (!platform::Os().SystemFolder(system.folder, path) ||
        platform::FinalPathOf(path, systemFinal) != platform::kNoError)
      continue;
    if (system.below ? AtOrBelow(final, systemFinal)
                     : platform::SameName(final, systemFinal))
      return true;
  }
  return false;
}

bool JudgeFolders(const std::string& packDir, const std::string& programDir,
                  JudgedFolders& judged) {
  judged = JudgedFolders();
  return JudgeFolder(packDir, judged.packFull, judged.packFinal) &&
         JudgeFolder(programDir, judged.programFull, judged.programFinal) &&
         !IsSystemFinalPath(judged.programFinal);
}

bool MayPlaceConfined(const std::string& name, const std::string& source,
                      const std::string& destination,
                      const JudgedFolders& judged, ConfinedPaths& paths) {
  paths = ConfinedPaths();
  // A stream of the folder or of a file ("x.dat:s", "sub:s").
  if (name.find(':') != std::string::npos)
    return false;
  std::string sourceFull;
  std::string sourceRest;
  std::string destinationFull;
  std::string destinationRest;
  bool singleSource = false;
  if (!RestBelow(source, judged.packFull, sourceFull, sourceRest) ||
      !RestBelow(destination, judged.programFull, destinationFull,
                 destinationRest) ||
      !Reaches(sourceFull, sourceRest, judged.packFinal, true, singleSource) ||
      !singleSource ||
      !Reaches(destinationFull, destinationRest, judged.programFinal, false,
               paths.inPlace))
    return false;
  paths.source = Below(judged.packFinal, sourceRest);
  paths.destination = Below(judged.programFinal, destinationRest);
  paths.temporary = paths.destination + kTemporarySuffix;
  return true;
}

std::string FinalPathBelow(const std::string& folderFinal,
                           const std::string& rest) {
  return Below(folderFinal, rest);
}

bool IsAt(platform::Handle file, const std::string& final,
          platform::Platform::FileFacts& facts) {
  std::string actual;
  if (final.empty() ||
      platform::FinalPathOfOpen(file, actual) != platform::kNoError ||
      !platform::SameName(actual, final))
    return false;
  return platform::Os().FactsOfHandle(file, facts) == platform::kNoError &&
         facts.links == 1 &&
         (facts.attributes & (platform::kFileAttributeDirectory |
                              platform::kFileAttributeReparsePoint)) == 0;
}
