#include "installer/RunInstaller.h"

#include "installer/CopyToProgramDir.h"
#include "installer/Elevation.h"
#include "installer/Notices.h"
#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "platform/CommandLine.h"
#include "platform/FileExists.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/Startup.h"

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kKeyPath = "\\Software\\Omvek\\Quillfen";
constexpr const char* kExePathValue = "EXE Path";
constexpr const char* kLanguageFile = "QUILLFEN.LNG";
// One run at a time in this Windows session: a second click waits for the
// first run to end, so that two runs never replace the same files at once.
constexpr const char* kOneRunMutex = "Local\\QuillfenLanguageInstaller";

// Reads the registered executable into ProgramExePath; false when the
// application is not installed for this user.
bool LocateProgram(platform::TRegistry& registry) {
  if (!registry.OpenKey(kKeyPath) || !registry.ValueExists(kExePathValue))
    return false;
  ProgramExePath = registry.ReadString(kExePathValue);
  return platform::FileExists(ProgramExePath);
}

int PlaceFiles(const std::vector<std::string>& arguments, bool confined) {
  bool everyNamedFile = true;
  for (const std::string& argument : arguments) {
    if (!CopyToProgramDir(argument, confined)) {
      ShowNotice(FileFailedText(argument), NoticeKind::Error);
      everyNamedFile = false;
    }
  }
  if (!CopyToProgramDir(kLanguageFile)) {
    ShowNotice(kLanguageFileFailedText, NoticeKind::Error);
    return kExitLanguageFileFailed;
  }
  ShowNotice(kLanguageFileInstalledText, NoticeKind::Information);
  return everyNamedFile ? kExitInstalled : kExitNamedFileFailed;
}

void FinalizeProgram() { ProgramExePath.clear(); }

} // namespace

int RunInstaller() {
  std::vector<std::string> arguments = platform::Arguments();
  // The run started with raised rights by another: that one holds the
  // mutex for it, and asks no more.
  bool elevated = TakeElevatedMarker(arguments);
  std::optional<platform::TNamedMutex> oneRun;
  if (!elevated)
    oneRun.emplace(kOneRunMutex);
  // Read rights are all the lookup needs; asking for more would make a user
  // with read-only rights to the key look not installed.
  platform::TRegistry registry(platform::kKeyRead);
  if (!LocateProgram(registry)) {
    ShowNotInstalled();
    return kExitNotInstalled;
  }
  // Before the probe and the first copy: none of these is a leftover.
  RememberPackNames(arguments);
  int exitCode = 0;
  if (!elevated && RunElevated(arguments, exitCode))
    return exitCode;
  return PlaceFiles(arguments, elevated);
}

int InstallerMain() { return platform::RunProgram(RunInstaller, FinalizeProgram); }
