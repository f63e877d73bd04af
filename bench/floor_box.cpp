// The floor for start-up: a Windows program that shows one message box, the
// same box the installer shows on success, and does nothing else.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  MessageBoxA(nullptr,
              "QUILLFEN.LNG was successfully installed\r\r"
              "If you have a copy of Quillfen running,\r"
              "interface updates will be available when you restart the "
              "program",
              "Quillfen Language Installer", MB_OK | MB_ICONINFORMATION);
  return 0;
}
