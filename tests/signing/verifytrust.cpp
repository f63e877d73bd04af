// Asks Windows whether a file's Authenticode signature holds, as the loader
// and the consent prompt do: WinVerifyTrust with the generic verify action,
// no UI and no revocation check (the tests' throwaway CA publishes no list).
//
//   verifytrust.exe FILE
//
// Prints the result as 0x%08lX on one line: 0 for a good signature,
// TRUST_E_BAD_DIGEST, TRUST_E_NOSIGNATURE and the others as Windows gives
// them. Exit code 0 when the call was made, 2 for a bad command line.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verifytrust.exe FILE\n");
    return 2;
  }
  // The file info wants a wide name; the ANSI code page is the one the
  // command line came in.
  int length = MultiByteToWideChar(CP_ACP, 0, argv[1], -1, nullptr, 0);
  if (length <= 0) {
    std::fprintf(stderr, "verifytrust: cannot convert the file name (%lu)\n", GetLastError());
    return 2;
  }
  std::vector<wchar_t> path(static_cast<size_t>(length));
  if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path.data(), length) != length) {
    std::fprintf(stderr, "verifytrust: cannot convert the file name (%lu)\n", GetLastError());
    return 2;
  }

  WINTRUST_FILE_INFO file;
  std::memset(&file, 0, sizeof file);
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.data();

  WINTRUST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The state the verify kept is let go whatever it answered.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::printf("0x%08lX\n", static_cast<unsigned long>(result));
  return 0;
}
