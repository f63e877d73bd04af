// The floor for copying: the file calls the installer makes for its command
// line, and nothing more. Each argument, then QUILLFEN.LNG, is placed from
// this program's folder into the folder named by QLI_BENCH_DEST (with its
// trailing backslash); then one box.
//
// Built as it is, each file goes the installer's durable way: copied to a
// temporary name beside the destination, flushed to the disk, and renamed
// over the destination with a write-through rename. Built with
// FLOOR_PLAIN_COPY, each file is one CopyFileA onto its destination: what the
// installer did before, kept to show what safety and durability cost.
//
// Only the calls of a run where nothing fails are the installer's: its
// retries of a busy file and its copy in place where the rename is refused
// are left out, and a failure here only counts.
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
// The attributes SetFileAttributesA accepts.
constexpr DWORD kSettable = 0x31A6;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsGone(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// True once nothing is left under the name: the installer trusts the
// attributes afterwards, not DeleteFileA's answer.
bool Remove(const char* path) {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES &&
      IsGone(GetLastError()))
    return true;
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path);
  return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES &&
         IsGone(GetLastError());
}

// The copy takes the source's read-only attribute; the installer clears it.
bool ClearReadOnly(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return true;
  DWORD rest = attributes & kSettable & ~DWORD{FILE_ATTRIBUTE_READONLY};
  return SetFileAttributesA(path, rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL) !=
         FALSE;
}

// The file's data on the disk before the rename can make it the destination.
bool Flush(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool flushed = FlushFileBuffers(file) != FALSE;
  CloseHandle(file);
  return flushed;
}

// As many bytes in the copy as in its source: the installer's check that a
// copy is whole before it is renamed in.
bool Whole(const char* copy, const char* source) {
  WIN32_FILE_ATTRIBUTE_DATA copied;
  WIN32_FILE_ATTRIBUTE_DATA original;
  return GetFileAttributesExA(copy, GetFileExInfoStandard, &copied) &&
         GetFileAttributesExA(source, GetFileExInfoStandard, &original) &&
         copied.nFileSizeHigh == original.nFileSizeHigh &&
         copied.nFileSizeLow == original.nFileSizeLow;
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
  if (!Remove(temporary))
    return false;
  // A read-only destination is refused before anything is written.
  DWORD attributes = GetFileAttributesA(destination);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  if (CopyFileA(source, temporary, FALSE) && ClearReadOnly(temporary) &&
      Flush(temporary) && Whole(temporary, source) &&
      MoveFileExA(temporary, destination,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  Remove(temporary);
  return false;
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
