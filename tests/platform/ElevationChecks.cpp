// The calls of the elevated start through the layer: the token's elevation
// type, and a start with the verb "runas" whose process is waited for. Wine
// has no consent prompt: "runas" is a plain start there, and every process's
// token is a full one; run.sh reads the verb, the mask and the owner window
// from Wine's trace of the start.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace check {

void ElevationChecks(platform::Platform& os, Report& report) {
  {
    Faults faults;
    std::uint32_t type = 0;
    faults.Equal("error", os.ElevationType(type), 0);
    faults.Equal("type (Wine's full token)", type,
                 platform::kTokenElevationTypeFull);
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
