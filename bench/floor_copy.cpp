// The floor for copying: the CopyFileA calls the installer makes for its
// command line, and nothing more. Each argument, then QUILLFEN.LNG, is copied
// from this program's folder into the folder named by QLI_BENCH_DEST (with its
// trailing backslash), replacing what is there; then one box.
//
// Arguments are split at blanks only: the names this is run with are plain.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace {

constexpr DWORD kPath = MAX_PATH + 1;

// Length of the folder part of path, its trailing backslash included.
DWORD FolderLength(const char* path, DWORD length) {
  while (length > 0 && path[length - 1] != '\\' && path[length - 1] != ':')
    --length;
  return length;
}

// prefix + name into out (kPath bytes); false when it does not fit.
bool Join(char* out, const char* prefix, DWORD prefixLength, const char* name,
          DWORD nameLength) {
  if (prefixLength + nameLength + 1 > kPath)
    return false;
  std::memcpy(out, prefix, prefixLength);
  std::memcpy(out + prefixLength, name, nameLength);
  out[prefixLength + nameLength] = '\0';
  return true;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char own[kPath];
  DWORD ownLength = GetModuleFileNameA(nullptr, own, kPath);
  char full[kPath];
  DWORD fullLength = ownLength > 0 && ownLength < kPath
                         ? GetFullPathNameA(own, MAX_PATH, full, nullptr)
                         : 0;
  char destination[kPath];
  DWORD destinationLength =
      GetEnvironmentVariableA("QLI_BENCH_DEST", destination, kPath);
  if (fullLength == 0 || fullLength >= MAX_PATH || destinationLength == 0 ||
      destinationLength >= kPath) {
    MessageBoxA(nullptr, "floor: no source or destination folder", "floor",
                MB_OK | MB_ICONERROR);
    return 1;
  }
  DWORD sourceLength = FolderLength(full, fullLength);

  const char* line = GetCommandLineA();
  // The program's own name, quoted or not.
  if (*line == '"') {
    ++line;
    while (*line != '\0' && *line != '"')
      ++line;
    if (*line == '"')
      ++line;
  } else {
    while (static_cast<unsigned char>(*line) > ' ')
      ++line;
  }

  unsigned failed = 0;
  bool last = false;
  while (!last) {
    while (*line != '\0' && static_cast<unsigned char>(*line) <= ' ')
      ++line;
    const char* name = line;
    while (static_cast<unsigned char>(*line) > ' ')
      ++line;
    DWORD nameLength = static_cast<DWORD>(line - name);
    if (nameLength == 0) {
      name = "QUILLFEN.LNG";
      nameLength = 12;
      last = true;
    }
    char source[kPath];
    char target[kPath];
    if (!Join(source, full, sourceLength, name, nameLength) ||
        !Join(target, destination, destinationLength, name, nameLength) ||
        !CopyFileA(source, target, FALSE))
      ++failed;
  }

  if (failed != 0) {
    MessageBoxA(nullptr, "floor: a copy failed", "floor", MB_OK | MB_ICONERROR);
    return 1;
  }
  MessageBoxA(nullptr,
              "QUILLFEN.LNG was successfully installed\r\r"
              "If you have a copy of Quillfen running,\r"
              "interface updates will be available when you restart the "
              "program",
              "Quillfen Language Installer", MB_OK | MB_ICONINFORMATION);
  return 0;
}
