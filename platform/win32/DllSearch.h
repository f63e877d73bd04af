#ifndef QLI_PLATFORM_WIN32_DLLSEARCH_H
#define QLI_PLATFORM_WIN32_DLLSEARCH_H

namespace platform {

// Keeps every later DLL load out of the program's folder and the current
// directory: the installer is typically run from a downloads folder that may
// hold anything. Call first, before any other Windows call that may load one.
void HardenDllSearch();

} // namespace platform

#endif
