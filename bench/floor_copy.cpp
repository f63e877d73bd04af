// The floor for copying: the file calls the installer makes for its command
// line, and nothing more. Each argument, then QUILLFEN.LNG, is placed from
// this program's folder into the folder named by QLI_BENCH_DEST (with its
// trailing backslash); then one box.
//
// Built as it is, each file goes the installer's safe way: through a
// temporary name beside the destination, renamed over it once the copy is
// whole. Built with FLOOR_PLAIN_COPY, each file is one CopyFileA onto its
// destination: what the installer did before, kept to show what the safe way
// costs.
//
// Arguments are split at blanks only: the names this is run with are plain.
#include "InstalledBox.h"

#include <cstring>

namespace {

// The installer's path buffers: room for MAX_PATH characters of up to three
// bytes each in UTF-8. A result longer than kLongest may have been cut.
constexpr DWORD kPath = 3 * MAX_PATH + 1;
constexpr DWORD kLongest = 3 * (MAX_PATH - 1);

constexpr char kTemporary[] = "~new";
constexpr DWORD kTemporaryLength = sizeof kTemporary - 1;

// Length of the folder part of path, its trailing delimiter included. The
// names and folders this runs with are ASCII.
DWORD FolderLength(const char* path, DWORD length) {
  while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/' &&
         path[length - 1] != ':')
    --length;
  return length;
}

// prefix + name + suffix into out (kPath bytes); false when the result is
// longer than kLongest.
bool Join(char* out, const char* prefix, DWORD prefixLength, const char* name,
          DWORD nameLength, const char* suffix = "", DWORD suffixLength = 0) {
  if (prefixLength + nameLength + suffixLength > kLongest)
    return false;
  std::memcpy(out, prefix, prefixLength);
  std::memcpy(out + prefixLength, name, nameLength);
  std::memcpy(out + prefixLength + nameLength, suffix, suffixLength);
  out[prefixLength + nameLength + suffixLength] = '\0';
  return true;
}

#ifndef FLOOR_PLAIN_COPY
// Anything under the name, a folder too: the installer's test here.
bool Exists(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES; }

// A temporary file must go whatever its attributes; a failure here leaves
// nothing more to do.
void Remove(const char* temporary) {
  SetFileAttributesA(temporary, FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(temporary);
}
#endif

// One file from source to destination; false when it is not in place.
bool Place(const char* source, const char* destination,
           DWORD destinationLength) {
#ifdef FLOOR_PLAIN_COPY
  (void)destinationLength;
  return CopyFileA(source, destination, FALSE) != FALSE;
#else
  char temporary[kPath];
  if (!Join(temporary, destination, destinationLength, "", 0, kTemporary,
            kTemporaryLength))
    return false;
  // A leftover of a run that was killed part-way.
  if (Exists(GetFileAttributesA(temporary))) {
    SetFileAttributesA(temporary, FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(temporary))
      return false;
  }
  // A read-only destination is refused before anything is written.
  DWORD attributes = GetFileAttributesA(destination);
  if (Exists(attributes) && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  if (!CopyFileA(source, temporary, FALSE)) {
    Remove(temporary);
    return false;
  }
  // A rename only: a copy across volumes would no longer replace the
  // destination in one step.
  if (!MoveFileExA(temporary, destination, MOVEFILE_REPLACE_EXISTING)) {
    Remove(temporary);
    return false;
  }
  return true;
#endif
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char own[kPath];
  DWORD ownLength = GetModuleFileNameA(nullptr, own, kPath);
  char full[kPath];
  DWORD fullLength = ownLength > 0 && ownLength <= kLongest
                         ? GetFullPathNameA(own, kPath, full, nullptr)
                         : 0;
  char destination[kPath];
  DWORD destinationLength =
      GetEnvironmentVariableA("QLI_BENCH_DEST", destination, kPath);
  if (fullLength == 0 || fullLength > kLongest || destinationLength == 0 ||
      destinationLength > kLongest) {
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
        !Place(source, target, destinationLength + nameLength))
      ++failed;
  }

  if (failed != 0) {
    MessageBoxA(nullptr, "floor: a copy failed", "floor", MB_OK | MB_ICONERROR);
    return 1;
  }
  ShowInstalledBox();
  return 0;
}
