#include "platform/win32/DllSearch.h"

#include <cstring>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace platform {
namespace {

// Missing before Windows 7 with KB2533623.
using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);

SetDefaultDllDirectoriesFn SetDefaultDllDirectoriesEntry() {
  return LoadedEntry<SetDefaultDllDirectoriesFn>("kernel32.dll",
                                                 "SetDefaultDllDirectories");
}

} // namespace

void HardenDllSearch() {
  SetDefaultDllDirectoriesFn setDefault = SetDefaultDllDirectoriesEntry();
  if (setDefault != nullptr)
    setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Where the call above is missing, this at least takes the current
  // directory out of the search.
  SetDllDirectoryA("");
}

SystemLibrary::SystemLibrary(const char* name) {
  // Where SetDefaultDllDirectories exists, so does the flag; Vista and 7
  // without that update refuse it, and take the full path instead. There the
  // DLL's own dependencies are looked for from System32 first, then along
  // the search path less the current directory.
  if (SetDefaultDllDirectoriesEntry() != nullptr) {
    module_ = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return;
  }
  char path[MAX_PATH + 1];
  UINT length = GetSystemDirectoryA(path, MAX_PATH + 1);
  std::size_t nameLength = std::strlen(name);
  if (length == 0 || length + 1 + nameLength >= sizeof path)
    return;
  path[length] = '\\';
  std::memcpy(path + length + 1, name, nameLength + 1);
  module_ = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

SystemLibrary::~SystemLibrary() {
  if (module_ != nullptr)
    FreeLibrary(module_);
}

} // namespace platform
