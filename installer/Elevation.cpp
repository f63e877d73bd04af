#include "installer/Elevation.h"

#include "installer/CopyToProgramDir.h"
#include "installer/RunInstaller.h"
#include "platform/CommandLine.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace {

// The started run's process handle, closed however the scope is left.
class ProcessHandle {
public:
  explicit ProcessHandle(platform::Handle handle) : handle_(handle) {}
  ~ProcessHandle() {
    if (handle_ != 0)
      platform::Os().CloseHandleOf(handle_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  platform::Handle Get() const { return handle_; }

private:
  platform::Handle handle_;
};

} // namespace

bool TakeElevatedMarker(std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front() != kElevatedMarker)
    return false;
  arguments.erase(arguments.begin());
  return true;
}

bool RunElevated(const std::vector<std::string>& arguments, int& exitCode) {
  platform::Platform& os = platform::Os();
  // Only an administrator in Admin Approval Mode has a linked full token to
  // raise to. A standard user, UAC off, the built-in Administrator
  // ("default"), a run already raised ("full"), and Windows before Vista
  // (which knows no such class) go on as they are.
  std::uint32_t type = 0;
  if (os.ElevationType(type) != platform::kNoError ||
      type != platform::kTokenElevationTypeLimited)
    return false;
  if (!ProgramDirRefusesNewFiles())
    return false;
  std::string executable;
  if (!platform::OwnExecutablePath(executable))
    return false;

  std::string parameters = kElevatedMarker;
  if (!arguments.empty())
    parameters += " " + platform::JoinArguments(arguments);
  platform::Handle started = 0;
  if (os.StartElevated(executable.c_str(), parameters.c_str(), started) !=
      platform::kNoError)
    return false;
  ProcessHandle process(started);
  // Started, but nothing to wait for: its outcome cannot be told.
  exitCode = kExitLanguageFileFailed;
  if (process.Get() == 0)
    return true;
  os.WaitForObject(process.Get());
  std::uint32_t code = 0;
  // A crash or a kill gives a code of its own; only the installer's count.
  if (os.ProcessExitCode(process.Get(), code) == platform::kNoError &&
      code <= static_cast<std::uint32_t>(kExitLanguageFileFailed))
    exitCode = static_cast<int>(code);
  return true;
}
