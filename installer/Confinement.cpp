#include "installer/Confinement.h"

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

// Whether path, named below folder, reaches its file through no link: its
// final path is the folder's own final path followed by the same names as
// its full path. singleName: set where the file is there with one name.
bool Reaches(const std::string& path, const std::string& folder,
             bool mustExist, bool& singleName) {
  singleName = false;
  std::string folderFull;
  std::string full;
  if (!FullFolder(folder, folderFull) || !platform::FullPathName(path, full) ||
      full.size() <= folderFull.size() || !StartsWithName(full, folderFull))
    return false;
  std::string rest = full.substr(folderFull.size());
  if (IsDelimiter(rest.back()))
    return false;
  std::string folderFinal;
  if (platform::FinalPathOf(folderFull, folderFinal) != platform::kNoError)
    return false;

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

} // namespace

bool IsSystemFolder(const std::string& folder) {
  std::string final;
  if (platform::FinalPathOf(folder, final) != platform::kNoError ||
      StartsWithName(final, kSharePrefix) || IsRoot(final))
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

bool MayPlaceConfined(const std::string& name, const std::string& source,
                      const std::string& packDir,
                      const std::string& destination,
                      const std::string& programDir, bool& inPlace) {
  inPlace = false;
  // A stream of the folder or of a file ("x.dat:s", "sub:s").
  if (name.find(':') != std::string::npos)
    return false;
  bool singleSource = false;
  return Reaches(source, packDir, true, singleSource) && singleSource &&
         Reaches(destination, programDir, false, inPlace);
}
