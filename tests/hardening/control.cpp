// The smallest program of ours that shows a message box, without any change
// to the DLL search: whatever the system loads for the box comes from the
// default search order, the program's own folder first.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  MessageBoxA(nullptr, "Control program", "Control", MB_OK | MB_ICONINFORMATION);
  return 0;
}
