#include "installer/RunInstaller.h"

#include "installer/Confinement.h"
#include "installer/CopyToProgramDir.h"
#include "installer/Elevation.h"
#include "installer/Notices.h"
#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "platform/CommandLine.h"
#include "platform/ExitCodes.h"
#include "platform/FileExists.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Registry.h"
#include "platform/Startup.h"

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kKeyPath = "\\Software\\Omvek\\Quillfen";
constexpr const char* kExePathValue = "EXE Path";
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

// A second click while a run's box waits behind other windows: that box is
// brought to the front, so the user sees why nothing else happens.
void RaiseWaitedForRun() { platform::Os().RaiseDialog(kNoticeCaption); }

int PlaceFiles(const std::vector<std::string>& arguments, bool elevated) {
  // With raised rights the folders are judged once, before the first file,
  // and every file is held to that judgement. A folder other than the one
  // the prompt was for, or a system folder, gets nothing, whatever the names.
  JudgedFolders judged;
  bool refused = false;
  if (elevated) {
    std::string programDir = platform::DirectoryPart(ProgramExePath);
    std::string packDir;
    refused = !IsPromptedFolder(programDir) || !PackFolder(packDir) ||
              !JudgeFolders(packDir, programDir, judged);
  }
  auto place = [&](const std::string& name) {
    return !refused && CopyToProgramDir(name, elevated ? &judged : nullptr);
  };
  bool everyNamedFile = true;
  for (const std::string& argument : arguments) {
    if (!place(argument)) {
      ShowNotice(FileFailedText(argument), NoticeKind::Error);
      everyNamedFile = false;
    }
  }
  if (!place(kLanguageFile)) {
    ShowNotice(kLanguageFileFailedText, NoticeKind::Error);
    return platform::kExitLanguageFileFailed;
  }
  ShowNotice(kLanguageFileInstalledText, NoticeKind::Information);
  return everyNamedFile ? platform::kExitInstalled
                        : platform::kExitNamedFileFailed;
}

void FinalizeProgram() { ProgramExePath.clear(); }

} // namespace

int RunInstaller() {
  std::vector<std::string> arguments = platform::Arguments();
  // The run started with raised rights by another: that one holds the
  // mutex for it, and asks no more.
  bool elevated = TakeElevatedMarker(arguments);
  // Held first of all, so that the program a prompt would start again is
  // this one.
  std::optional<HeldImage> image;
  std::optional<platform::TNamedMutex> oneRun;
  if (!elevated) {
    image.emplace();
    oneRun.emplace(kOneRunMutex, RaiseWaitedForRun);
  }
  // Read rights are all the lookup needs; asking for more would make a user
  // with read-only rights to the key look not installed.
  platform::TRegistry registry(platform::kKeyRead);
  if (!LocateProgram(registry)) {
    image.reset();
    ShowNotInstalled();
    return platform::kExitNotInstalled;
  }
  // Before the probe and the first copy: none of these is a leftover.
  RememberPackNames(arguments);
  int exitCode = 0;
  if (!elevated && RunElevated(arguments, *image, exitCode))
    return exitCode;
  image.reset();
  return PlaceFiles(arguments, elevated);
}

int InstallerMain() {
  int exitCode = platform::RunProgram(RunInstaller, FinalizeProgram);
  ReportElevatedOutcome(exitCode);
  return exitCode;
}
