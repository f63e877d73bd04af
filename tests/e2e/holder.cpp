// Holds a file open while the installer runs, as a running Quillfen, a
// virus scanner or an indexer would.
//
//   holder.exe [--access r|rw] [--share r|rw|rwd] [--map] [--timeout SECONDS]
//              <file> <stop file>
//
// --access      what the handle is opened for: GENERIC_READ, or with
//               GENERIC_WRITE too. Default: r.
// --share       the share mode: FILE_SHARE_READ, with FILE_SHARE_WRITE, with
//               FILE_SHARE_DELETE too. Default: r.
// --map         the file is also mapped into memory (a read-only view), the
//               handle kept open beside it.
// --timeout     the guard: released after this many seconds even with no
//               stop file. Default: 60.
//
// Output, one JSON object a line, paths as Latin-1 code points:
//   {"held":"<file>","pid":1234}      once the file is open (and mapped)
//   {"released":"<file>"}             once the stop file is there
//   {"error":"...","code":5}          the file could not be held
// Exit code: 0 after a hold released by the stop file, 2 otherwise.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "JsonLines.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using jsonlines::Emit;
using jsonlines::JsonString;

constexpr DWORD kPollMs = 10;

int Fail(const std::string& why, DWORD code) {
  Emit("{\"error\":" + JsonString(why) + ",\"code\":" + std::to_string(code) +
       "}");
  return 2;
}

bool FileThere(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  bool map = false;
  unsigned long timeoutSeconds = 60;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--map") {
      map = true;
    } else if ((option == "--access" || option == "--share" ||
                option == "--timeout") && i + 1 < argc) {
      std::string value = argv[++i];
      if (option == "--access") {
        if (value != "r" && value != "rw")
          return Fail("--access takes r or rw", 0);
        access = value == "r" ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
      } else if (option == "--share") {
        if (value != "r" && value != "rw" && value != "rwd")
          return Fail("--share takes r, rw or rwd", 0);
        share = FILE_SHARE_READ;
        if (value != "r")
          share |= FILE_SHARE_WRITE;
        if (value == "rwd")
          share |= FILE_SHARE_DELETE;
      } else {
        char* end = nullptr;
        timeoutSeconds = std::strtoul(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || timeoutSeconds == 0 ||
            timeoutSeconds > 3600)
          return Fail("--timeout takes 1 to 3600 seconds", 0);
      }
    } else {
      return Fail("unknown option " + option, 0);
    }
  }
  if (argc - i != 2)
    return Fail("usage: holder.exe [--access r|rw] [--share r|rw|rwd] [--map] "
                "[--timeout S] <file> <stop file>", 0);
  std::string path = argv[i];
  std::string stop = argv[i + 1];

  HANDLE file = CreateFileA(path.c_str(), access, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return Fail("CreateFileA failed", GetLastError());
  HANDLE mapping = nullptr;
  const void* view = nullptr;
  if (map) {
    // An empty file cannot be mapped: the fixtures never hold one.
    mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
      return Fail("CreateFileMappingA failed", GetLastError());
    view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr)
      return Fail("MapViewOfFile failed", GetLastError());
  }
  Emit("{\"held\":" + JsonString(path) +
       ",\"pid\":" + std::to_string(GetCurrentProcessId()) + "}");

  DWORD deadline = GetTickCount() + static_cast<DWORD>(timeoutSeconds * 1000);
  bool stopped = FileThere(stop);
  while (!stopped && static_cast<LONG>(GetTickCount() - deadline) < 0) {
    Sleep(kPollMs);
    stopped = FileThere(stop);
  }

  if (view != nullptr)
    UnmapViewOfFile(view);
  if (mapping != nullptr)
    CloseHandle(mapping);
  CloseHandle(file);
  if (!stopped) {
    std::string why = "timeout: no stop file after " +
                      std::to_string(timeoutSeconds) + " s";
    return Fail(why, 0);
  }
  Emit("{\"released\":" + JsonString(path) + "}");
  return 0;
}
