// A DLL planted beside a program under the name of one that the system loads
// on its own once a message box is shown. On load it appends one line to a
// fixed marker file: its own path and the path of the process that took it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

const char kMarker[] = "C:\\planted-loaded.txt";

void Append(HANDLE file, const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(file, text, length, &written, nullptr);
}

void RecordLoad(HMODULE self) {
  char own[MAX_PATH + 1] = {};
  char host[MAX_PATH + 1] = {};
  DWORD ownLength = GetModuleFileNameA(self, own, MAX_PATH);
  DWORD hostLength = GetModuleFileNameA(nullptr, host, MAX_PATH);
  HANDLE file = CreateFileA(kMarker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  Append(file, own, ownLength);
  Append(file, " in ", 4);
  Append(file, host, hostLength);
  Append(file, "\r\n", 2);
  CloseHandle(file);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    RecordLoad(instance);
  }
  return TRUE;
}
