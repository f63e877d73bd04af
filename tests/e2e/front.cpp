// Puts a window of its own in front, as another program the user works in
// would, then reports every change of the foreground window until a stop
// file appears.
//
//   front.exe [--timeout SECONDS] <stop file>
//
// Output, one JSON object a line (captions and classes as Latin-1 code
// points; ms since the window was made):
//   {"front":HWND,"foreground":HWND,"pid":1234}   its window made and raised
//   {"foreground":HWND,"pid":1200,"class":"#32770","caption":"...","ms":350}
//   {"stopped":true}                   or {"error":"..."}
// Exit code: 0 once the stop file is there, 2 otherwise.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "JsonLines.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using jsonlines::Emit;
using jsonlines::JsonString;

constexpr DWORD kPollMs = 10;

std::string Number(const void* handle) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

bool FileThere(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Pump() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

} // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  unsigned long timeoutSeconds = 60;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--timeout") {
    char* end = nullptr;
    timeoutSeconds = std::strtoul(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || timeoutSeconds == 0 ||
        timeoutSeconds > 3600) {
      Emit("{\"error\":\"--timeout takes 1 to 3600 seconds\"}");
      return 2;
    }
    i += 2;
  }
  if (argc - i != 1) {
    Emit("{\"error\":\"usage: front.exe [--timeout S] <stop file>\"}");
    return 2;
  }
  std::string stop = argv[i];

  // A plain visible window of a system class: nothing to register.
  HWND window = CreateWindowExA(0, "STATIC", "front", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                0, 0, 400, 300, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) {
    Emit("{\"error\":\"CreateWindowExA failed\"}");
    return 2;
  }
  Pump();
  SetForegroundWindow(window);
  Pump();
  HWND seen = GetForegroundWindow();
  DWORD start = GetTickCount();
  Emit("{\"front\":" + Number(window) + ",\"foreground\":" + Number(seen) +
       ",\"pid\":" + std::to_string(GetCurrentProcessId()) + "}");

  DWORD deadline = start + static_cast<DWORD>(timeoutSeconds * 1000);
  bool stopped = false;
  while (!(stopped = FileThere(stop)) &&
         static_cast<LONG>(GetTickCount() - deadline) < 0) {
    Pump();
    HWND now = GetForegroundWindow();
    if (now != seen) {
      seen = now;
      DWORD pid = 0;
      char className[64] = "";
      char caption[256] = "";
      if (now != nullptr) {
        GetWindowThreadProcessId(now, &pid);
        GetClassNameA(now, className, sizeof className);
        GetWindowTextA(now, caption, sizeof caption);
      }
      Emit("{\"foreground\":" + Number(now) + ",\"pid\":" + std::to_string(pid) +
           ",\"class\":" + JsonString(std::string(className)) + ",\"caption\":" +
           JsonString(std::string(caption)) + ",\"ms\":" +
           std::to_string(GetTickCount() - start) + "}");
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPollMs, QS_ALLINPUT);
  }
  DestroyWindow(window);
  if (!stopped) {
    Emit("{\"error\":\"timeout: no stop file\"}");
    return 2;
  }
  Emit("{\"stopped\":true}");
  return 0;
}
