// The program's entry point on Windows: no window, no message loop, one run.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "installer/RunInstaller.h"
#include "platform/win32/DllSearch.h"
#include "platform/win32/Win32Platform.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  platform::HardenDllSearch();
  platform::Win32Platform os;
  platform::InstallPlatform(&os);
  return InstallerMain();
}
