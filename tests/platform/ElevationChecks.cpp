// The calls of the elevated start through the layer: the token's elevation
// type, and a start with the verb "runas" whose process is waited for. Wine
// has no consent prompt. Wine 8 gives every process a full token linked to a
// limited one, and "runas" is a plain start; Wine 10, as Windows, a limited
// token linked to the full one. So the type read through the layer is
// checked against the token's own and its linked token's, read here. run.sh
// reads the verb, the mask and the owner window from Wine's trace of the
// start.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace check {
namespace {

// The elevation type of token, or 0 where it cannot be read.
DWORD TypeOf(HANDLE token) {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type,
                           &size))
    return 0;
  return static_cast<DWORD>(type);
}

// The elevation types of this process's token and of its linked token, read
// without the layer; 0 for one that cannot be read.
void OwnTypes(DWORD& own, DWORD& linked) {
  own = linked = 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return;
  own = TypeOf(token);
  TOKEN_LINKED_TOKEN other = {};
  DWORD size = 0;
  if (GetTokenInformation(token, TokenLinkedToken, &other, sizeof other,
                          &size)) {
    linked = TypeOf(other.LinkedToken);
    CloseHandle(other.LinkedToken);
  }
  CloseHandle(token);
}

} // namespace

void ElevationChecks(platform::Platform& os, Report& report) {
  {
    Faults faults;
    std::uint32_t type = 0;
    DWORD own = 0;
    DWORD linked = 0;
    OwnTypes(own, linked);
    faults.Equal("error", os.ElevationType(type), 0);
    faults.Equal("type (the token's own)", type, own);
    // Full linked to limited (Wine 8) or limited linked to full (Wine 10).
    faults.Expect((own == platform::kTokenElevationTypeFull &&
                   linked == platform::kTokenElevationTypeLimited) ||
                      (own == platform::kTokenElevationTypeLimited &&
                       linked == platform::kTokenElevationTypeFull),
                  "own token type " + std::to_string(own) + ", linked " +
                      std::to_string(linked) + ": not full and limited");
    report.Result("elevation: the token's type", faults);
  }

  char system[MAX_PATH + 1];
  UINT length = GetSystemDirectoryA(system, sizeof system);
  std::string cmd =
      std::string(system, length < sizeof system ? length : 0) + "\\cmd.exe";
  {
    Faults faults;
    platform::Handle process = 0;
    platform::Handle owner = os.MakeForegroundWindow("qli owner");
    faults.Expect(owner != 0, "no owner window");
    faults.Equal("error",
                 os.StartElevated(cmd.c_str(), "/c exit 7", owner, process), 0);
    if (owner != 0)
      os.DestroyWindowOf(owner);
    faults.Expect(process != 0, "no process handle");
    if (process != 0) {
      faults.Equal("wait", os.WaitForObject(process), WAIT_OBJECT_0);
      DWORD code = 0;
      faults.Expect(GetExitCodeProcess(reinterpret_cast<HANDLE>(process),
                                       &code) != FALSE,
                    "no exit code");
      faults.Equal("exit code", code, 7);
      os.CloseHandleOf(process);
    }
    // The handle in the name as Wine traces it (upper-case hex): run.sh
    // finds it in the trace of the start, with the verb and the mask.
    char hwnd[32];
    std::snprintf(hwnd, sizeof hwnd, "%08lX", static_cast<unsigned long>(owner));
    report.Result("elevation: a start owned by a window of ours (hwnd " +
                      std::string(hwnd) + "), waited for",
                  faults);
  }
  {
    Faults faults;
    platform::Handle process = 1234;
    const std::string missing = cmd.substr(0, cmd.size() - 7) + "none\\q.exe";
    platform::WinError error =
        os.StartElevated(missing.c_str(), "", 0, process);
    faults.Expect(error == ERROR_FILE_NOT_FOUND ||
                      error == ERROR_PATH_NOT_FOUND,
                  "error " + std::to_string(error) + ", not 2 or 3");
    faults.Equal("process", process, 0);
    report.Result("elevation: a start of a missing program fails", faults);
  }
}

} // namespace check
