#ifndef QLI_PLATFORM_WIN32_DLLSEARCH_H
#define QLI_PLATFORM_WIN32_DLLSEARCH_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

// The entry point name of module as type Function, or null.
template <class Function> Function EntryOf(HMODULE module, const char* name) {
  FARPROC entry = module != nullptr ? GetProcAddress(module, name) : nullptr;
  // Through void (*)(void), which the compilers accept as a neutral
  // function pointer type.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(entry));
}

// An entry of a DLL the program imports anyway (kernel32, advapi32), looked
// up by name rather than imported: what older systems lack must not keep the
// program from starting there.
template <class Function>
Function LoadedEntry(const char* module, const char* name) {
  return EntryOf<Function>(GetModuleHandleA(module), name);
}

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
    return EntryOf<Function>(module_, name);
  }

private:
  HMODULE module_ = nullptr;
};

} // namespace platform

#endif
