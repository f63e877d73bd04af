// Test driver for the installer: starts it, reads every message box it shows,
// dismisses each one and reports what it saw.
//
//   driver.exe [--hex | --utf8] [--dismiss ACTIONS] [--timeout SECONDS]
//              [--ack-dir DIR] "<command line>" <working dir>
//
// --hex         the command line is given as hex digits, so that any byte
//               (above 127 too) reaches CreateProcessA exactly.
// --utf8        the wide mode: the command line and the working dir are both
//               hex digits of UTF-8, started with CreateProcessW, and the
//               boxes are read with the W functions, so that names outside
//               the ANSI code page go and come back whole. (An ANSI argv
//               would already have turned them into "?".)
// --dismiss     one letter per box: o presses OK, c the close button, e the
//               Escape key; the last letter holds for every later box.
//               Default: o.
// --timeout     the guard: after this many seconds the installer is ended
//               and the run fails. Default: 20.
// --ack-dir     after reporting box N (from 1), wait for the file DIR\ackN
//               to appear before dismissing it, so that a caller can look at
//               the box first.
//
// Output, one JSON object a line, bytes as Latin-1 code points (in the wide
// mode the caption and text are UTF-16 units, \uXXXX beyond printable ASCII):
//   {"pid":1234}
//   {"box":1,"ms":350,"caption":"...","text":"...","rect":[l,t,r,b],
//    "dismissed":"ok"}               (on one line; ms since the start)
//   {"exit":0,"ms":420}              or {"error":"..."}
// Exit code: 0 when the installer ended by itself, 2 on any failure.
#include "BoxWindows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

using boxes::Handle;
using boxes::kTextId;
using boxes::VisibleBox;

constexpr DWORD kPollMs = 10;
constexpr int kTextBufferSize = 4096;
constexpr int kMaxBoxes = 1000;

// Code units as a JSON string: printable ASCII as it is, every other unit as
// \uXXXX, so bytes come out as Latin-1 code points and UTF-16 units as
// themselves.
template <class Unit>
std::string JsonString(const std::basic_string<Unit>& units) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (Unit unit : units) {
    auto c = static_cast<unsigned>(
        static_cast<typename std::make_unsigned<Unit>::type>(unit));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xFu];
    }
  }
  return out + "\"";
}

void Emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(const std::string& why) {
  Emit("{\"error\":" + JsonString(why) + "}");
  return 2;
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool DecodeHex(const char* hex, std::string& out) {
  std::size_t length = std::strlen(hex);
  if (length % 2 != 0)
    return false;
  out.clear();
  for (std::size_t i = 0; i < length; i += 2) {
    int high = HexDigit(static_cast<unsigned char>(hex[i]));
    int low = HexDigit(static_cast<unsigned char>(hex[i + 1]));
    if (high < 0 || low < 0)
      return false;
    out += static_cast<char>(high * 16 + low);
  }
  return out.find('\0') == std::string::npos;
}

// Strict: a byte sequence that is no UTF-8 fails instead of becoming U+FFFD.
bool Utf8ToWide(const std::string& bytes, std::wstring& out) {
  out.clear();
  if (bytes.empty())
    return true;
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                   static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0)
    return false;
  out.resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                             static_cast<int>(bytes.size()), &out[0],
                             length) == length;
}

// A window's text through get(buffer, size), A or W alike; false when the
// text may have been more than the buffer holds.
template <class Char, class Get>
bool ReadText(Get get, std::basic_string<Char>& out) {
  Char buffer[kTextBufferSize];
  long long length = static_cast<long long>(get(buffer, kTextBufferSize));
  if (length < 0 || length >= kTextBufferSize - 1)
    return false;
  out.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// Caption and text as JSON strings, read with the A or the W functions
// (Char char or wchar_t).
template <class Char, class WindowText, class ItemText>
bool ReadBoxAs(HWND box, WindowText windowText, ItemText itemText,
               std::string& caption, std::string& text) {
  std::basic_string<Char> rawCaption;
  std::basic_string<Char> rawText;
  if (!ReadText([&](Char* b, int n) { return windowText(box, b, n); },
                rawCaption) ||
      !ReadText([&](Char* b, int n) { return itemText(box, kTextId, b, n); },
                rawText))
    return false;
  caption = JsonString(rawCaption);
  text = JsonString(rawText);
  return true;
}

// Caption and text as JSON strings, in the mode's encoding.
bool ReadBox(HWND box, bool wide, std::string& caption, std::string& text) {
  if (wide)
    return ReadBoxAs<wchar_t>(box, GetWindowTextW, GetDlgItemTextW, caption,
                              text);
  return ReadBoxAs<char>(box, GetWindowTextA, GetDlgItemTextA, caption, text);
}

// Starts line from dir with the A or the W functions (Startup STARTUPINFOA
// or STARTUPINFOW); what failed, or nothing.
template <class Startup, class Char, class SetDirectory, class Create>
std::string Start(std::basic_string<Char> line,
                  const std::basic_string<Char>& dir,
                  SetDirectory setDirectory, Create create, const char* name,
                  PROCESS_INFORMATION& info) {
  // A relative program path in the command line is found from the current
  // directory of this process, so go there as a shell would.
  if (!setDirectory(dir.c_str()))
    return "cannot enter the working dir, error " +
           std::to_string(GetLastError());
  // CreateProcess may write into the command line.
  line.push_back(Char());
  Startup startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!create(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
              dir.c_str(), &startup, &info))
    return std::string(name) + " failed, error " +
           std::to_string(GetLastError());
  return std::string();
}

bool FileThere(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main(int argc, char** argv) {
  // Lines end in LF alone, as the readers on the other side expect.
  _setmode(_fileno(stdout), _O_BINARY);
  bool hex = false;
  bool wide = false;
  std::string actions = "o";
  unsigned long timeoutSeconds = 20;
  std::string ackDir;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--hex") {
      hex = true;
    } else if (option == "--utf8") {
      wide = true;
    } else if ((option == "--dismiss" || option == "--timeout" ||
                option == "--ack-dir") && i + 1 < argc) {
      std::string value = argv[++i];
      if (option == "--dismiss") {
        if (value.empty() || value.find_first_not_of("oce") != std::string::npos)
          return Fail("--dismiss takes letters o, c and e");
        actions = value;
      } else if (option == "--timeout") {
        char* end = nullptr;
        timeoutSeconds = std::strtoul(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || timeoutSeconds == 0 ||
            timeoutSeconds > 3600)
          return Fail("--timeout takes 1 to 3600 seconds");
      } else {
        ackDir = value;
      }
    } else {
      return Fail("unknown option " + option);
    }
  }
  if (argc - i != 2)
    return Fail("usage: driver.exe [--hex | --utf8] [--dismiss oce..] [--timeout S] "
                "[--ack-dir DIR] \"<command line>\" <working dir>");

  std::string commandLine = argv[i];
  std::string workDir = argv[i + 1];
  if ((hex || wide) && !DecodeHex(argv[i], commandLine))
    return Fail("bad hex command line");
  if (wide && !DecodeHex(argv[i + 1], workDir))
    return Fail("bad hex working dir");

  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  std::string failure;
  if (wide) {
    std::wstring wideLine;
    std::wstring wideDir;
    if (!Utf8ToWide(commandLine, wideLine) || !Utf8ToWide(workDir, wideDir))
      return Fail("command line or working dir is no UTF-8");
    failure = Start<STARTUPINFOW>(wideLine, wideDir, SetCurrentDirectoryW,
                                  CreateProcessW, "CreateProcessW", info);
  } else {
    failure = Start<STARTUPINFOA>(commandLine, workDir, SetCurrentDirectoryA,
                                  CreateProcessA, "CreateProcessA", info);
  }
  if (!failure.empty())
    return Fail(failure);
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  Emit("{\"pid\":" + std::to_string(info.dwProcessId) + "}");

  DWORD start = GetTickCount();
  DWORD deadline = start + static_cast<DWORD>(timeoutSeconds * 1000);
  auto expired = [&]() {
    return static_cast<LONG>(GetTickCount() - deadline) >= 0;
  };
  auto killed = [&](const std::string& why) {
    TerminateProcess(process.Get(), 99);
    WaitForSingleObject(process.Get(), 5000);
    return Fail(why);
  };

  int boxes = 0;
  for (;;) {
    if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0)
      break;
    if (expired())
      return killed("timeout: installer still running after " +
                    std::to_string(timeoutSeconds) + " s");
    HWND box = VisibleBox(info.dwProcessId);
    if (box == nullptr) {
      WaitForSingleObject(process.Get(), kPollMs);
      continue;
    }
    if (++boxes > kMaxBoxes)
      return killed("too many boxes");

    std::string caption;
    std::string text;
    if (!ReadBox(box, wide, caption, text))
      return killed("box text longer than the driver's buffer");
    std::size_t index = static_cast<std::size_t>(boxes - 1);
    char action = actions[index < actions.size() ? index : actions.size() - 1];
    std::string number = std::to_string(boxes);

    RECT rect;
    if (!GetWindowRect(box, &rect))
      rect.left = rect.top = rect.right = rect.bottom = 0;
    const char* how = action == 'o' ? "ok" : action == 'c' ? "close" : "escape";
    Emit("{\"box\":" + number + ",\"ms\":" +
         std::to_string(GetTickCount() - start) + ",\"caption\":" +
         caption + ",\"text\":" + text +
         ",\"rect\":[" + std::to_string(rect.left) + "," +
         std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
         std::to_string(rect.bottom) + "],\"dismissed\":\"" + how + "\"}");

    if (!ackDir.empty()) {
      std::string ack = ackDir + "\\ack" + number;
      while (!FileThere(ack)) {
        if (expired())
          return killed("timeout waiting for " + ack);
        Sleep(kPollMs);
      }
    }

    if (action == 'o') {
      PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else if (action == 'c') {
      PostMessageA(box, WM_CLOSE, 0, 0);
    } else {
      // The box's own modal loop turns the key into its cancel command.
      PostMessageA(box, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
      PostMessageA(box, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001u));
    }

    // The same box must not be counted twice: wait until it is gone.
    while (IsWindow(box) && IsWindowVisible(box)) {
      if (expired())
        return killed("timeout: box " + number + " did not go away");
      if (WaitForSingleObject(process.Get(), kPollMs) == WAIT_OBJECT_0)
        break;
    }
  }

  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.Get(), &exitCode))
    return Fail("GetExitCodeProcess failed");
  Emit("{\"exit\":" + std::to_string(exitCode) + ",\"ms\":" +
       std::to_string(GetTickCount() - start) + "}");
  return 0;
}
