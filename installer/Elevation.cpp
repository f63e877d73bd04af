#include "installer/Elevation.h"

#include "installer/Confinement.h"
#include "installer/CopyToProgramDir.h"
#include "installer/Notices.h"
#include "installer/ProgramExePath.h"
#include "platform/CommandLine.h"
#include "platform/ExitCodes.h"
#include "platform/Names.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/RandomHex.h"

#include <cstdint>

namespace {

// The raised run writes its exit code into a shared word named by a random
// token. Its process's exit code proves nothing: whoever ends a process
// chooses the code, and the word defeats that. It is no secret from the
// user's own programs, which can list the session's named objects and write
// the word: all they gain is a false outcome for the user's own scripts.
constexpr const char* kOutcomePrefix = "Local\\QuillfenLanguageInstaller.";
constexpr std::uint32_t kOutcomeTold = 0x514C0000u;
constexpr std::uint32_t kOutcomeMask = 0xFFFF0000u;
constexpr std::size_t kTokenBytes = 16;

// The token of the run that started this one, where it asked for the
// outcome.
std::string& OutcomeToken() {
  static std::string token;
  return token;
}

// The program folder the prompt was asked for, as the first run passed it;
// empty where none came.
std::string& PromptedFolder() {
  static std::string folder;
  return folder;
}

bool IsToken(const std::string& text) {
  if (text.size() != 2 * kTokenBytes)
    return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// The window the consent prompt belongs to: Windows brings the prompt to
// the front for a window of the foreground process, and may otherwise show
// it only as a flashing taskbar button.
class OwnerWindow {
public:
  OwnerWindow() : window_(platform::Os().MakeForegroundWindow(kNoticeCaption)) {}
  ~OwnerWindow() {
    if (window_ != 0)
      platform::Os().DestroyWindowOf(window_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  platform::Handle Get() const { return window_; }

private:
  platform::Handle window_;
};

platform::WinError Start(const std::string& executable,
                         const std::string& parameters,
                         platform::Handle& process) {
  OwnerWindow owner;
  return platform::Os().StartElevated(executable.c_str(), parameters.c_str(),
                                      owner.Get(), process);
}

} // namespace

bool TakeElevatedMarker(std::vector<std::string>& arguments) {
  const std::string marker = kElevatedMarker;
  if (arguments.empty() ||
      arguments.front().compare(0, marker.size(), marker) != 0)
    return false;
  std::string rest = arguments.front().substr(marker.size());
  if (!rest.empty() && !(rest[0] == '?' && IsToken(rest.substr(1))))
    return false;
  OutcomeToken() = rest.empty() ? std::string() : rest.substr(1);
  arguments.erase(arguments.begin());
  PromptedFolder().clear();
  if (!rest.empty() && !arguments.empty()) {
    PromptedFolder() = arguments.front();
    arguments.erase(arguments.begin());
  }
  return true;
}

bool IsPromptedFolder(const std::string& folder) {
  if (OutcomeToken().empty())
    return true;
  return !PromptedFolder().empty() &&
         platform::SameName(PromptedFolder(), folder);
}

void ReportElevatedOutcome(int exitCode) {
  std::string& token = OutcomeToken();
  if (token.empty())
    return;
  platform::Os().WriteSharedWord(
      (kOutcomePrefix + token).c_str(),
      kOutcomeTold | static_cast<std::uint32_t>(exitCode & 0xFF));
  token.clear();
}

HeldImage::HeldImage() {
  std::string path;
  platform::Handle file = 0;
  if (!platform::OwnExecutablePath(path) ||
      platform::Os().OpenToHold(path.c_str(), file) != platform::kNoError)
    return;
  file_.Reset(file);
  path_ = path;
}

void HeldImage::Release() { file_.Close(); }

bool RunElevated(const std::vector<std::string>& arguments, HeldImage& image,
                 int& exitCode) {
  platform::Platform& os = platform::Os();
  // Only an administrator in Admin Approval Mode has a linked full token to
  // raise to. A standard user, UAC off, the built-in Administrator
  // ("default"), a run already raised ("full"), and Windows before Vista
  // (which knows no such class) go on as they are.
  std::uint32_t type = 0;
  if (os.ElevationType(type) != platform::kNoError ||
      type != platform::kTokenElevationTypeLimited)
    return false;
  // A program that cannot be held could be swapped before the prompt.
  if (image.Path().empty() || !ProgramDirNeedsAdministrator() ||
      IsSystemFolder(platform::DirectoryPart(ProgramExePath)))
    return false;

  std::string token;
  platform::Handle made = 0;
  if (!platform::RandomHex(kTokenBytes, token) ||
      os.CreateSharedWord((kOutcomePrefix + token).c_str(), made) !=
          platform::kNoError)
    return false;
  platform::OwnedHandle outcome(made);

  // The folder probed goes along: the raised run reads "EXE Path" itself,
  // and a program of the user's could change it in between.
  std::vector<std::string> passed;
  passed.reserve(arguments.size() + 1);
  passed.push_back(platform::DirectoryPart(ProgramExePath));
  passed.insert(passed.end(), arguments.begin(), arguments.end());
  std::string parameters = std::string(kElevatedMarker) + "?" + token + " " +
                           platform::JoinArguments(passed);
  platform::Handle started = 0;
  platform::WinError error = Start(image.Path(), parameters, started);
  image.Release();
  if (error != platform::kNoError)
    return false;
  platform::OwnedHandle process(started);
  // Started, but nothing to wait for: its outcome cannot be told.
  exitCode = platform::kExitLanguageFileFailed;
  if (process.Get() == 0)
    return true;
  os.WaitForObject(process.Get());
  std::uint32_t word = 0;
  if (os.ReadSharedWord(outcome.Get(), word) == platform::kNoError &&
      (word & kOutcomeMask) == kOutcomeTold &&
      (word & ~kOutcomeMask) <=
          static_cast<std::uint32_t>(platform::kExitLanguageFileFailed))
    exitCode = static_cast<int>(word & ~kOutcomeMask);
  return true;
}
