// The box the installer shows once QUILLFEN.LNG is in place, word for word,
// for the floors to show the same.
#ifndef QLI_BENCH_INSTALLEDBOX_H
#define QLI_BENCH_INSTALLEDBOX_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

inline void ShowInstalledBox() {
  MessageBoxA(nullptr,
              "QUILLFEN.LNG was successfully installed\r\r"
              "If you have a copy of Quillfen running,\r"
              "interface updates will be available when you restart the "
              "program",
              "Quillfen Language Installer", MB_OK | MB_ICONINFORMATION);
}

#endif
