// Test driver for the installer: starts it, reads every message box it shows,
// dismisses each one and reports what it saw.
//
//   driver.exe [--hex | --utf8] [--dismiss ACTIONS] [--timeout SECONDS]
//              [--ack-dir DIR] [--token full | limited | own]
//              [--tree [--max-processes N] [--terminate CODE]]
//              "<command line>" <working dir>
//   driver.exe --own-token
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
// --token       the installer's token: full (the default) or limited, as an
//               administrator's programs run after and before the consent
//               prompt, or own, the driver's own as Wine gives it. Wine 8
//               gives every process the full token, whose linked token is the
//               limited one; Wine 10, as Windows, the limited one, whose
//               linked token is the full one. So the driver reads its own
//               token's type and starts the installer plainly where it is the
//               one asked for, else with its linked token
//               (CreateProcessAsUserA/W). --limited is --token limited.
// --own-token   report the driver's own token's type and exit:
//               {"token":"full"}, "limited" or "default".
// --tree        follow the installer's own image started by it, directly or
//               through one another (its run with raised rights): read and
//               dismiss the boxes of all of them, report each process as it
//               is seen and as it ends, and run until all have ended. The
//               guard ends all of them.
// --max-processes  with --tree: more than N such processes (the first
//               counted) end all of them and fail the run. Default: no limit.
// --terminate   with --tree: the first box of a process other than the first
//               is not dismissed; that process is ended from here with
//               TerminateProcess and exit code CODE (decimal, or 0x and hex),
//               as a user's taskkill or a crash would end it mid-run.
//
// Output, one JSON object a line, bytes as Latin-1 code points (in the wide
// mode the caption and text are UTF-16 units, \uXXXX beyond printable ASCII):
//   {"pid":1234}
//   {"box":1,"ms":350,"caption":"...","text":"...","rect":[l,t,r,b],
//    "dismissed":"ok"}               (on one line; ms since the start)
//   {"exit":0,"ms":420}              or {"error":"..."}
// With --tree, also (the exit line then once every process has ended):
//   {"process":1234,"parent":1200,"ms":0,"token":"limited"}
//                                           a process seen, the first too, with
//                                           its token's type (null where it
//                                           could not be read)
//   {"ended":1234,"code":0,"ms":400}        code null where it could not be had
//   {"terminated":1234,"code":5,"ms":300}   --terminate's end of a process
// and each box line ends with ,"owner":PID, the process that shows it.
// Every box line holds "hwnd", the box's window handle as a number.
// Exit code: 0 when the installer ended by itself, 2 on any failure.
#include "BoxWindows.h"
#include "JsonLines.h"
#include "Tokens.h"

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using boxes::Handle;
using boxes::kTextId;
using boxes::VisibleBox;
using jsonlines::Emit;
using jsonlines::JsonString;

constexpr DWORD kPollMs = 10;
constexpr int kTextBufferSize = 4096;
constexpr int kMaxBoxes = 1000;
// --token own: no token of the driver's choosing, as Wine starts a program.
constexpr DWORD kOwnToken = 0;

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

std::string ErrorText(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

// A process's token's type as JSON: "full", "limited", ... or null.
std::string TokenOf(HANDLE process) {
  const char* type = tokens::TypeOfProcess(process);
  return type == nullptr ? "null" : JsonString(std::string(type));
}

// The installer and the processes of its image that it starts, directly or
// through one another, in the order found. Found by polling: one that starts
// and ends between two looks is missed (the trace is the place to count
// those). The handles, held from the first look, keep each id from being
// given to another process.
class ProcessTree {
public:
  ProcessTree(DWORD rootPid, HANDLE root, DWORD start) : start_(start) {
    members_.push_back(Member{rootPid, GetCurrentProcessId(), root, false});
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree() {
    // The first one's handle is the caller's.
    for (std::size_t i = 1; i < members_.size(); ++i)
      if (members_[i].handle != nullptr)
        CloseHandle(members_[i].handle);
  }

  // Adds and reports the processes started since the last look.
  void Scan() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
      return;
    std::vector<PROCESSENTRY32W> all;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
      all.push_back(entry);
    CloseHandle(snapshot);
    if (image_.empty())
      for (const PROCESSENTRY32W& e : all)
        if (e.th32ProcessID == members_[0].pid)
          image_ = e.szExeFile;
    if (!rootReported_) {
      rootReported_ = true;
      Report(members_[0]);
    }
    // A child may be listed before its parent: until nothing more is added.
    for (bool added = true; added && !image_.empty();) {
      added = false;
      for (const PROCESSENTRY32W& e : all) {
        if (Has(e.th32ProcessID) || !Has(e.th32ParentProcessID) ||
            lstrcmpiW(e.szExeFile, image_.c_str()) != 0)
          continue;
        HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION |
                                        PROCESS_TERMINATE,
                                    FALSE, e.th32ProcessID);
        members_.push_back(
            Member{e.th32ProcessID, e.th32ParentProcessID, handle, false});
        Report(members_.back());
        added = true;
      }
    }
  }

  // Reports those that have ended since the last look, the latest started
  // first (a child that ends in the same look as its parent comes first);
  // true once all have.
  bool Reap() {
    bool all = true;
    for (std::size_t i = members_.size(); i-- > 0;) {
      Member& m = members_[i];
      if (m.ended)
        continue;
      if (m.handle != nullptr &&
          WaitForSingleObject(m.handle, 0) != WAIT_OBJECT_0) {
        all = false;
        continue;
      }
      m.ended = true;
      DWORD code = 0;
      std::string shown = m.handle != nullptr && GetExitCodeProcess(m.handle, &code)
                              ? std::to_string(code)
                              : "null";
      Emit("{\"ended\":" + std::to_string(m.pid) + ",\"code\":" + shown +
           ",\"ms\":" + std::to_string(GetTickCount() - start_) + "}");
    }
    return all;
  }

  // Ends every one, and those they start meanwhile.
  void KillAll() {
    for (int round = 0; round < 50; ++round) {
      std::size_t known = members_.size();
      for (std::size_t i = members_.size(); i-- > 0;)
        if (members_[i].handle != nullptr)
          TerminateProcess(members_[i].handle, 99);
      Sleep(20);
      Scan();
      if (members_.size() == known)
        break;
    }
    for (const Member& m : members_)
      if (m.handle != nullptr)
        WaitForSingleObject(m.handle, 5000);
  }

  bool Has(DWORD pid) const {
    for (const Member& m : members_)
      if (m.pid == pid)
        return true;
    return false;
  }
  HANDLE HandleOf(DWORD pid) const {
    for (const Member& m : members_)
      if (m.pid == pid)
        return m.handle;
    return nullptr;
  }
  std::size_t Count() const { return members_.size(); }

private:
  struct Member {
    DWORD pid;
    DWORD parent;
    HANDLE handle;
    bool ended;
  };

  void Report(const Member& m) {
    Emit("{\"process\":" + std::to_string(m.pid) + ",\"parent\":" +
         std::to_string(m.parent) + ",\"ms\":" +
         std::to_string(GetTickCount() - start_) + ",\"token\":" +
         TokenOf(m.handle) + "}");
  }

  DWORD start_;
  bool rootReported_ = false;
  std::wstring image_;
  std::vector<Member> members_;
};

struct TreeSearch {
  const ProcessTree* tree;
  HWND found;
  DWORD owner;
};

BOOL CALLBACK FindTreeBox(HWND window, LPARAM param) {
  TreeSearch* search = reinterpret_cast<TreeSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (!search->tree->Has(owner))
    return TRUE;
  boxes::Search one{owner, nullptr};
  boxes::FindBox(window, reinterpret_cast<LPARAM>(&one));
  if (one.found == nullptr)
    return TRUE;
  search->found = window;
  search->owner = owner;
  return FALSE;
}

// A visible message box of any process of the tree, with its owner.
HWND VisibleTreeBox(const ProcessTree& tree, DWORD& owner) {
  TreeSearch search{&tree, nullptr, 0};
  EnumWindows(FindTreeBox, reinterpret_cast<LPARAM>(&search));
  owner = search.owner;
  return search.found;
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
  DWORD tokenType = TokenElevationTypeFull;
  bool ownToken = false;
  bool followTree = false;
  unsigned long maxProcesses = 0;
  bool terminate = false;
  DWORD terminateCode = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--hex") {
      hex = true;
    } else if (option == "--utf8") {
      wide = true;
    } else if (option == "--limited") {
      tokenType = TokenElevationTypeLimited;
    } else if (option == "--own-token") {
      ownToken = true;
    } else if (option == "--token" && i + 1 < argc) {
      std::string value = argv[++i];
      if (value == "full")
        tokenType = TokenElevationTypeFull;
      else if (value == "limited")
        tokenType = TokenElevationTypeLimited;
      else if (value == "own")
        tokenType = kOwnToken;
      else
        return Fail("--token takes full, limited or own");
    } else if (option == "--tree") {
      followTree = true;
    } else if (option == "--max-processes" && i + 1 < argc) {
      char* end = nullptr;
      maxProcesses = std::strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || maxProcesses == 0)
        return Fail("--max-processes takes a count from 1");
    } else if (option == "--terminate" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long code = std::strtoul(argv[++i], &end, 0);
      if (end == argv[i] || *end != '\0' || code > 0xFFFFFFFFul)
        return Fail("--terminate takes an exit code");
      terminate = true;
      terminateCode = static_cast<DWORD>(code);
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
  if (ownToken) {
    HANDLE own = GetCurrentProcess();
    std::string type = TokenOf(own);
    if (type == "null")
      return Fail(ErrorText("reading the driver's own token"));
    Emit("{\"token\":" + type + "}");
    return 0;
  }
  if (argc - i != 2)
    return Fail("usage: driver.exe [--hex | --utf8] [--dismiss oce..] [--timeout S] "
                "[--ack-dir DIR] [--token full|limited|own] [--tree "
                "[--max-processes N] [--terminate CODE]] \"<command line>\" "
                "<working dir>\n       driver.exe --own-token");
  if ((maxProcesses != 0 || terminate) && !followTree)
    return Fail("--max-processes and --terminate need --tree");

  std::string commandLine = argv[i];
  std::string workDir = argv[i + 1];
  if ((hex || wide) && !DecodeHex(argv[i], commandLine))
    return Fail("bad hex command line");
  if (wide && !DecodeHex(argv[i + 1], workDir))
    return Fail("bad hex working dir");

  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  std::string failure;
  HANDLE startToken = nullptr;
  if (tokenType != kOwnToken && !tokens::TokenFor(tokenType, startToken, failure))
    return Fail(failure);
  Handle token(startToken);
  bool asUser = token.Get() != nullptr;
  auto createW = [&](LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                     LPVOID environment, LPCWSTR dir, LPSTARTUPINFOW startup,
                     LPPROCESS_INFORMATION started) {
    return asUser ? CreateProcessAsUserW(token.Get(), app, line, process, thread,
                                          inherit, flags, environment, dir,
                                          startup, started)
                   : CreateProcessW(app, line, process, thread, inherit, flags,
                                    environment, dir, startup, started);
  };
  auto createA = [&](LPCSTR app, LPSTR line, LPSECURITY_ATTRIBUTES process,
                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                     LPVOID environment, LPCSTR dir, LPSTARTUPINFOA startup,
                     LPPROCESS_INFORMATION started) {
    return asUser ? CreateProcessAsUserA(token.Get(), app, line, process, thread,
                                          inherit, flags, environment, dir,
                                          startup, started)
                   : CreateProcessA(app, line, process, thread, inherit, flags,
                                    environment, dir, startup, started);
  };
  if (wide) {
    std::wstring wideLine;
    std::wstring wideDir;
    if (!Utf8ToWide(commandLine, wideLine) || !Utf8ToWide(workDir, wideDir))
      return Fail("command line or working dir is no UTF-8");
    failure = Start<STARTUPINFOW>(
        wideLine, wideDir, SetCurrentDirectoryW, createW,
        asUser ? "CreateProcessAsUserW" : "CreateProcessW", info);
  } else {
    failure = Start<STARTUPINFOA>(
        commandLine, workDir, SetCurrentDirectoryA, createA,
        asUser ? "CreateProcessAsUserA" : "CreateProcessA", info);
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
  ProcessTree tree(info.dwProcessId, process.Get(), start);
  auto killed = [&](const std::string& why) {
    if (followTree) {
      tree.KillAll();
    } else {
      TerminateProcess(process.Get(), 99);
      WaitForSingleObject(process.Get(), 5000);
    }
    return Fail(why);
  };

  int boxes = 0;
  bool terminated = false;
  for (;;) {
    if (followTree) {
      tree.Scan();
      if (maxProcesses != 0 && tree.Count() > maxProcesses)
        return killed("more than " + std::to_string(maxProcesses) +
                      " installer processes");
      // One more look once all have ended: the last may have started one.
      if (tree.Reap()) {
        tree.Scan();
        if (tree.Reap())
          break;
      }
    } else if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) {
      break;
    }
    if (expired())
      return killed("timeout: installer still running after " +
                    std::to_string(timeoutSeconds) + " s");
    DWORD owner = info.dwProcessId;
    HWND box = followTree ? VisibleTreeBox(tree, owner) : VisibleBox(owner);
    HANDLE ownerProcess = followTree ? tree.HandleOf(owner) : process.Get();
    if (box == nullptr) {
      if (followTree)
        Sleep(kPollMs);
      else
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
    bool terminateNow = terminate && !terminated && owner != info.dwProcessId &&
                        ownerProcess != nullptr;
    Emit("{\"box\":" + number + ",\"ms\":" +
         std::to_string(GetTickCount() - start) + ",\"caption\":" +
         caption + ",\"text\":" + text +
         ",\"rect\":[" + std::to_string(rect.left) + "," +
         std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
         std::to_string(rect.bottom) + "],\"hwnd\":" +
         std::to_string(reinterpret_cast<std::uintptr_t>(box)) +
         ",\"dismissed\":\"" + (terminateNow ? "terminated" : how) + "\"" +
         (followTree ? ",\"owner\":" + std::to_string(owner) : std::string()) +
         "}");

    if (terminateNow) {
      terminated = true;
      if (!TerminateProcess(ownerProcess, terminateCode))
        return killed(ErrorText("TerminateProcess"));
      WaitForSingleObject(ownerProcess, 5000);
      Emit("{\"terminated\":" + std::to_string(owner) + ",\"code\":" +
           std::to_string(terminateCode) + ",\"ms\":" +
           std::to_string(GetTickCount() - start) + "}");
      continue;
    }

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
      if (ownerProcess == nullptr) {
        Sleep(kPollMs);
      } else if (WaitForSingleObject(ownerProcess, kPollMs) == WAIT_OBJECT_0) {
        break;
      }
    }
  }

  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.Get(), &exitCode))
    return Fail("GetExitCodeProcess failed");
  Emit("{\"exit\":" + std::to_string(exitCode) + ",\"ms\":" +
       std::to_string(GetTickCount() - start) + "}");
  return 0;
}
