// Tries to put another program in the place of a program that may be running
// (or held open by it), as someone with the user's rights would before the
// installer starts itself again with raised rights.
//
//   swap.exe [--replacement FILE] <program>
//
// It renames <program> to <program>.swapped (MoveFileExA, no flags), then,
// only where that succeeded, copies FILE in its place; and it tries to open
// <program> for writing (sharing everything), as one that overwrites it would.
//
// Output, one JSON object a line, each with GetLastError's code (0: it
// succeeded):
//   {"rename":32}
//   {"replaced":0}                    where renamed and a replacement given
//   {"write":32}
// Exit code: 0 once every step was tried, 2 for bad arguments.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

void Emit(const char* step, DWORD code) {
  std::printf("{\"%s\":%lu}\n", step, static_cast<unsigned long>(code));
  std::fflush(stdout);
}

DWORD ErrorUnless(BOOL done) { return done ? 0 : GetLastError(); }

} // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::string replacement;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--replacement") {
    replacement = argv[i + 1];
    i += 2;
  }
  if (argc - i != 1) {
    std::printf("{\"error\":\"usage: swap.exe [--replacement FILE] <program>\"}\n");
    return 2;
  }
  std::string program = argv[i];
  std::string aside = program + ".swapped";

  DWORD renamed = ErrorUnless(MoveFileExA(program.c_str(), aside.c_str(), 0));
  Emit("rename", renamed);
  if (renamed == 0 && !replacement.empty())
    Emit("replaced",
         ErrorUnless(CopyFileA(replacement.c_str(), program.c_str(), TRUE)));

  HANDLE file = CreateFileA(program.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Emit("write", file == INVALID_HANDLE_VALUE ? GetLastError() : 0);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
  return 0;
}
