// The Windows layer (platform/win32/Win32Platform.cpp) on its own against the
// real API: every other suite runs it through the whole installer or puts
// the fake in its place, so a wrong size handed on or handed back there goes
// unseen as long as the installer's own paths happen not to hit it.
//
//   win32_platform_test.exe alpha "two words"
//
// (the arguments are the ones the command-line check expects). Each output
// buffer is followed by guard bytes past the size the call is told. One
// "PASS name" or "FAIL name: why" line a check, then "N passed, M failed";
// exit code 1 on any failure.
#include "platform/win32/Win32Platform.h"
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

// Unix symlinks that run.sh makes in the prefix: Wine 8's
// CreateSymbolicLinkA answers TRUE and makes nothing.
constexpr char kLinks[] = "C:\\qli-links";
// The handle checks' fixtures, from run.sh too.
constexpr char kHandles[] = "C:\\qli-handles";

int main(int argc, char** argv) {
  platform::Win32Platform os;
  // Started again by the kill check, to hold a temporary file.
  if (argc == 3 && std::strcmp(argv[1], "hold-temporary") == 0)
    return check::HoldTemporary(os, argv[2]);
  check::Report report;
  char program[MAX_PATH + 1];
  DWORD programLength = GetModuleFileNameA(nullptr, program, sizeof program);

  char temp[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof temp, temp);
  std::string parent(temp, length < sizeof temp ? length : 0);
  std::string folder =
      parent + "qli-platform-" + std::to_string(GetCurrentProcessId());
  check::Faults faults;
  faults.Expect(!parent.empty() && CreateDirectoryA(folder.c_str(), nullptr),
                "cannot make " + folder);
  report.Result("scratch folder made", faults);

  check::RegistryChecks(os, report);
  check::MutexChecks(os, report);
  check::ProcessChecks(os, report);
  check::ElevationChecks(os, report);
  if (faults.Empty()) {
    check::PathChecks(os, report, folder);
    check::FileChecks(os, report, folder);
    check::NameChecks(os, report, folder);
    check::TrustChecks(os, report, folder, kLinks);
    check::HandleChecks(
        os, report, folder, kHandles,
        std::string(program, programLength < sizeof program ? programLength : 0));
    SetCurrentDirectoryA(parent.c_str());
    RemoveDirectoryA(folder.c_str());
  }
  return report.Summary() ? 0 : 1;
}
