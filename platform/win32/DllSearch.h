#ifndef QLI_PLATFORM_WIN32_DLLSEARCH_H
#define QLI_PLATFORM_WIN32_DLLSEARCH_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

// Keeps every later DLL load out of the program's folder and the current
// directory: the installer is typically run from a downloads folder that may
// hold anything. Call first, before any other Windows call that may load one.
void HardenDllSearch();

// A DLL of Windows' own, loaded from System32 only and freed with the object;
// for the DLLs the program needs on one rare path, which are therefore not
// among its imports.
class SystemLibrary {
public:
  explicit SystemLibrary(const char* name);
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // The entry point name as type Function, or null.
  template <class Function> Function Entry(const char* name) const {
    FARPROC entry = module_ != nullptr ? GetProcAddress(module_, name) : nullptr;
    // Through void (*)(void), which the compilers accept as a neutral
    // function pointer type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(entry));
  }

private:
  HMODULE module_ = nullptr;
};

} // namespace platform

#endif
