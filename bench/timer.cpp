// Times one run of a GUI program from outside: the moment before
// CreateProcessA, the moment each of its message boxes is first seen visible,
// and its exit. Every box is pressed OK as soon as it has been seen, so the
// program runs on as if a user had been quick.
//
//   timer.exe [--poll-ms N] [--timeout S] CMDFILE WORKDIR
//
// CMDFILE holds the whole command line (program path first) on one line; a
// file, because a line of 500 names is past what a shell quotes comfortably.
// Output, one line: boxes=N first_ms=T last_ms=T exit_ms=T exit=C polls=P
// cpu_ms=T text="first line of the first box"; or error="..." and exit code 2.
// The program runs with the full token on Wine 8 and Wine 10 alike (the
// timer's own, or its linked one where its own is limited), so that both
// time the same path.
#include "../tests/e2e/BoxWindows.h"
#include "../tests/e2e/Tokens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using boxes::Handle;
using boxes::kTextId;
using boxes::VisibleBox;

constexpr DWORD kMaxLine = 32767;

int Fail(const std::string& why) {
  std::printf("error=\"%s\"\n", why.c_str());
  std::fflush(stdout);
  return 2;
}

// First line of the box's message, printable ASCII only, for the caller to
// check that the run went the way it should.
std::string FirstLine(HWND box) {
  char buffer[1024];
  UINT length = GetDlgItemTextA(box, kTextId, buffer, sizeof buffer);
  std::string line;
  for (UINT i = 0; i < length && i < sizeof buffer; ++i) {
    unsigned char c = static_cast<unsigned char>(buffer[i]);
    if (c == '\r' || c == '\n')
      break;
    line += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
  }
  return line;
}

bool ReadLine(const char* path, std::string& line) {
  Handle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE)
    return false;
  static char buffer[kMaxLine + 2];
  DWORD got = 0;
  if (!ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) ||
      got > kMaxLine)
    return false;
  line.assign(buffer, got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return !line.empty();
}

bool ParseNumber(const char* text, unsigned long low, unsigned long high,
                 unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv) {
  unsigned long pollMs = 1;
  unsigned long timeoutSeconds = 120;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::string option = argv[i];
    if (option == "--poll-ms") {
      if (!ParseNumber(argv[i + 1], 0, 100, pollMs))
        return Fail("--poll-ms takes 0 to 100");
    } else if (option == "--timeout") {
      if (!ParseNumber(argv[i + 1], 1, 3600, timeoutSeconds))
        return Fail("--timeout takes 1 to 3600 seconds");
    } else {
      return Fail("unknown option " + option);
    }
  }
  if (argc - i != 2)
    return Fail("usage: timer.exe [--poll-ms N] [--timeout S] CMDFILE WORKDIR");

  std::string commandLine;
  if (!ReadLine(argv[i], commandLine))
    return Fail(std::string("cannot read a command line from ") + argv[i]);
  const char* workDir = argv[i + 1];

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  auto since = [&](const LARGE_INTEGER& start) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
  };

  std::string mutableLine = commandLine;
  mutableLine.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);

  HANDLE fullToken = nullptr;
  std::string failure;
  if (!tokens::TokenFor(TokenElevationTypeFull, fullToken, failure))
    return Fail(failure);
  Handle token(fullToken);

  // Marks for Wine's trace (+debugstr), outside the timed stretch, so that a
  // traced run can put the program's own steps on the same time line.
  OutputDebugStringA("qli-bench: start");
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  BOOL started =
      token.Get() != nullptr
          ? CreateProcessAsUserA(token.Get(), nullptr, &mutableLine[0], nullptr,
                                 nullptr, FALSE, 0, nullptr, workDir, &startup,
                                 &info)
          : CreateProcessA(nullptr, &mutableLine[0], nullptr, nullptr, FALSE, 0,
                           nullptr, workDir, &startup, &info);
  if (!started)
    return Fail(std::string(token.Get() != nullptr ? "CreateProcessAsUserA"
                                                   : "CreateProcessA") +
                " failed, error " + std::to_string(GetLastError()));
  Handle process(info.hProcess);
  Handle thread(info.hThread);

  const double limitMs = static_cast<double>(timeoutSeconds) * 1000.0;
  auto killed = [&](const std::string& why) {
    TerminateProcess(process.Get(), 99);
    WaitForSingleObject(process.Get(), 5000);
    return Fail(why);
  };

  int boxes = 0;
  unsigned long polls = 0;
  double firstMs = 0.0;
  double lastMs = 0.0;
  std::string text;
  for (;;) {
    ++polls;
    // The main thread's windows only, the fewest queries to wineserver.
    HWND box = VisibleBox(info.dwProcessId, info.dwThreadId);
    if (box == nullptr) {
      if (WaitForSingleObject(process.Get(), static_cast<DWORD>(pollMs)) ==
          WAIT_OBJECT_0)
        break;
      if (since(start) > limitMs)
        return killed("timeout");
      continue;
    }
    double seenMs = since(start);
    OutputDebugStringA("qli-bench: box");
    if (++boxes == 1) {
      firstMs = seenMs;
      text = FirstLine(box);
    }
    lastMs = seenMs;
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    while (IsWindow(box) && IsWindowVisible(box)) {
      if (WaitForSingleObject(process.Get(), 1) == WAIT_OBJECT_0)
        break;
      if (since(start) > limitMs)
        return killed("timeout: a box did not go away");
    }
  }
  double exitMs = since(start);

  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.Get(), &exitCode))
    return Fail("GetExitCodeProcess failed");
  // The program's own processor time, user and kernel: far steadier than
  // the wall clock on a busy machine, though it leaves out wineserver's part.
  FILETIME created, ended, kernel, user;
  double cpuMs = -1.0;
  if (GetProcessTimes(process.Get(), &created, &ended, &kernel, &user)) {
    auto ticks = [](const FILETIME& ft) {
      return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
             ft.dwLowDateTime;
    };
    cpuMs = static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
  }
  std::printf("boxes=%d first_ms=%.3f last_ms=%.3f exit_ms=%.3f exit=%lu "
              "polls=%lu cpu_ms=%.3f text=\"%s\"\n",
              boxes, firstMs, lastMs, exitMs,
              static_cast<unsigned long>(exitCode), polls, cpuMs, text.c_str());
  std::fflush(stdout);
  return 0;
}
