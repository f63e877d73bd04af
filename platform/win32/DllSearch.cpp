#include "platform/win32/DllSearch.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace platform {

void HardenDllSearch() {
  // Looked up rather than imported: systems without the call (before Windows
  // 7 with KB2533623) must still start the program.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC entry =
      kernel != nullptr ? GetProcAddress(kernel, "SetDefaultDllDirectories")
                        : nullptr;
  if (entry != nullptr) {
    // Through void (*)(void), which the compilers accept as a neutral
    // function pointer type.
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void (*)(void)>(entry));
    setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // Where the call above is missing, this at least takes the current
  // directory out of the search.
  SetDllDirectoryA("");
}

} // namespace platform
