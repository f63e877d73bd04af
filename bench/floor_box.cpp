// The floor for start-up: a Windows program that shows one message box, the
// same box the installer shows on success, and does nothing else.
#include "InstalledBox.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  ShowInstalledBox();
  return 0;
}
