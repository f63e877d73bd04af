// The calls a run with raised rights trusts, through the layer on real files
// and objects: the hold on a file, final paths through links, link counts,
// the open for writing that changes nothing, the system's folders, random
// bytes, the shared word of the two runs, and the windows that put the
// consent prompt and a waiting run's box in front.
//
// Wine 8's CreateSymbolicLinkA answers TRUE and makes nothing, so the links
// come from run.sh: Unix symlinks in kLinks (see Win32PlatformTest.cpp),
// which Wine shows as links.
#include "tests/platform/Check.h"
#include "tests/platform/RawFile.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

namespace check {
namespace {

using platform::Handle;
using platform::Platform;
using platform::WinError;

// The final path of what path names, asked with a roomy buffer.
std::string FinalPathOf(Platform& os, const std::string& path, Faults& faults) {
  LayerHandle file(os);
  WinError error = os.OpenToQuery(path.c_str(), file.Ref());
  faults.Equal("error of the open", error, 0);
  if (error != 0 || file.Get() == 0)
    return std::string();
  return FinalPathOfHandle(os, file.Get(), faults);
}

void HoldChecks(Platform& os, Report& report, const std::string& folder) {
  const std::string path = folder + "\\held.txt";
  const std::string moved = folder + "\\moved.txt";
  const std::string content = "held bytes\r\n";
  Remove(moved);
  {
    Faults faults;
    faults.Expect(WriteWhole(path, content), "cannot write " + path);
    LayerHandle held(os);
    faults.Equal("error of the hold", os.OpenToHold(path.c_str(), held.Ref()),
                 0);
    faults.Expect(held.Get() != 0, "no handle");
    faults.Expect(MoveFileA(path.c_str(), moved.c_str()) == FALSE,
                  "renamed while held");
    faults.Equal("rename's error", GetLastError(), ERROR_SHARING_VIOLATION);
    faults.Expect(DeleteFileA(path.c_str()) == FALSE, "deleted while held");
    faults.Equal("delete's error", GetLastError(), ERROR_SHARING_VIOLATION);
    RawFile writer(path, GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    faults.Expect(!writer.IsOpen(), "opened for writing while held");
    faults.Equal("open for writing's error", writer.Error(),
                 ERROR_SHARING_VIOLATION);
    faults.Equal("the layer's open for writing", os.OpenForWriting(path.c_str()),
                 platform::kErrorSharingViolation);
    faults.Equal("read while held", ReadWhole(path, FILE_SHARE_READ), content);
    held.Close();
    faults.Expect(MoveFileA(path.c_str(), moved.c_str()) != FALSE,
                  "rename after the close failed with " +
                      std::to_string(GetLastError()));
    faults.Equal("the renamed file", ReadWhole(moved, FILE_SHARE_READ), content);
    report.Result("hold: rename, delete and write refused with 32 while held, "
                  "reading allowed, the rename works once closed",
                  faults);
  }
  {
    Faults faults;
    faults.Expect(WriteWhole(path, content), "cannot write " + path);
    RawFile writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    faults.Expect(writer.IsOpen(), "no writer");
    LayerHandle held(os);
    faults.Equal("error of the hold", os.OpenToHold(path.c_str(), held.Ref()),
                 platform::kErrorSharingViolation);
    faults.Equal("handle", held.Get(), 0);
    report.Result("hold: refused with 32 over another's open for writing",
                  faults);
  }
  {
    Faults faults;
    LayerHandle held(os);
    faults.Equal("error", os.OpenToHold((folder + "\\none.txt").c_str(),
                                        held.Ref()),
                 platform::kErrorFileNotFound);
    faults.Equal("handle", held.Get(), 0);
    report.Result("hold: a missing file gives 2 and no handle", faults);
  }
  Remove(path);
  Remove(moved);
}

void FinalPathChecks(Platform& os, Report& report, const std::string& folder,
                     const std::string& links) {
  const std::string file = folder + "\\final.txt";
  {
    Faults faults;
    faults.Expect(WriteWhole(file, "x"), "cannot write " + file);
    faults.Equal("final path", FinalPathOf(os, file, faults), Final(file));
    report.Result("final path: a file", faults);
  }
  {
    Faults faults;
    faults.Equal("final path", FinalPathOf(os, folder, faults), Final(folder));
    report.Result("final path: a folder", faults);
  }

  // Told sizes around the length: the answer is the length written when it
  // fits, the size needed (NUL counted) when it does not, and then nothing
  // is written.
  const auto length = static_cast<std::uint32_t>(Final(file).size());
  struct Told {
    const char* label;
    std::uint32_t size;
  };
  const Told sizes[] = {{"exact fit", length + 1},
                        {"1 byte short (the length itself)", length},
                        {"1-byte buffer", 1},
                        {"no buffer", 0}};
  for (const Told& told : sizes) {
    Faults faults;
    LayerHandle handle(os);
    faults.Equal("error of the open", os.OpenToQuery(file.c_str(), handle.Ref()),
                 0);
    GuardedBuffer buffer(told.size);
    WinError error = 1234;
    std::uint32_t result = os.FinalPathOfHandle(handle.Get(), buffer.Chars(),
                                                told.size, error);
    if (told.size > length) {
      faults.Equal("length", result, length);
      faults.Equal("error", error, 0);
      faults.Equal("text", buffer.Text(length + 1), Final(file) + '\0');
    } else {
      // Windows counts the NUL in the size needed; Wine 8 does not, and
      // answers the told size itself when one byte is short. Either tells
      // "did not fit" only as an answer at or above the told size.
      faults.Expect(result == length + 1 || result == length,
                    "size needed " + std::to_string(result) + ", not " +
                        std::to_string(length + 1) + " (or Wine's " +
                        std::to_string(length) + ")");
      faults.Expect(result >= told.size, "an answer below the told size");
      buffer.CheckUntouched(faults);
      GuardedBuffer again(result + 1);
      faults.Equal("length asked again at the answer and its NUL",
                   os.FinalPathOfHandle(handle.Get(), again.Chars(),
                                        again.Size(), error),
                   length);
      faults.Equal("text asked again", again.Text(length), Final(file));
      again.CheckGuards(faults);
    }
    buffer.CheckGuards(faults);
    report.Result("final path: " + std::string(told.label) + " (" +
                      std::to_string(told.size) + " for " +
                      std::to_string(length) + ")",
                  faults);
  }

  // The links run.sh made: each resolves to its target, and a path through
  // a linked folder to the file in the target.
  struct Link {
    const char* label;
    std::string path;
    std::string want;
  };
  const Link cases[] = {
      {"a link to a folder", links + "\\to-folder", Final(links + "\\folder")},
      {"a link to a file", links + "\\to-file", Final(links + "\\file.txt")},
      {"a file through a linked folder", links + "\\to-folder\\inner.txt",
       Final(links + "\\folder\\inner.txt")},
      // Z: is the Unix root in every prefix.
      {"a link out of the drive", links + "\\to-tmp", "\\\\?\\Z:\\tmp"},
  };
  for (const Link& link : cases) {
    Faults faults;
    faults.Equal("final path", FinalPathOf(os, link.path, faults), link.want);
    report.Result("final path: " + std::string(link.label) + " is the target's",
                  faults);
  }

  {
    // A short path whose final path passes MAX_PATH. Windows answers it in
    // full to the roomy buffer and the size needed to a MAX_PATH one. Wine 8
    // answers neither: 0 and ERROR_MORE_DATA at any size, from the W call
    // too, so that there such a name's final path cannot be had.
    Faults faults;
    const std::string deep = links + "\\" + std::string(100, 'd') + "\\" +
                             std::string(100, 'e') + "\\" +
                             std::string(60, 'f') + "\\inner.txt";
    const std::string through = links + "\\to-deep\\inner.txt";
    const auto deepLength = static_cast<std::uint32_t>(Final(deep).size());
    faults.Expect(through.size() < MAX_PATH && deep.size() > MAX_PATH,
                  "the paths are not around MAX_PATH");
    LayerHandle handle(os);
    faults.Equal("error of the open",
                 os.OpenToQuery(through.c_str(), handle.Ref()), 0);
    const std::uint32_t deepSizes[] = {platform::kPathBuffer, MAX_PATH + 1};
    for (std::uint32_t size : deepSizes) {
      GuardedBuffer buffer(size);
      WinError error = 1234;
      std::uint32_t result = os.FinalPathOfHandle(handle.Get(), buffer.Chars(),
                                                  size, error);
      std::string told = " (told " + std::to_string(size) + ")";
      if (result == 0) {
        faults.Equal(("Wine 8's error" + told).c_str(), error, ERROR_MORE_DATA);
        buffer.CheckUntouched(faults);
      } else if (size > deepLength) {
        faults.Equal(("length" + told).c_str(), result, deepLength);
        faults.Equal(("text" + told).c_str(), buffer.Text(deepLength + 1),
                     Final(deep) + '\0');
      } else {
        faults.Expect(result == deepLength + 1 || result == deepLength,
                      "size needed " + std::to_string(result) + told);
        buffer.CheckUntouched(faults);
      }
      buffer.CheckGuards(faults);
    }
    report.Result("final path: through a link, longer than MAX_PATH (" +
                      std::to_string(deepLength) +
                      "): the path, the size needed, or Wine 8's 234",
                  faults);
  }

  struct Missing {
    const char* label;
    std::string path;
    WinError want;
  };
  const Missing missing[] = {
      {"a missing file gives 2", folder + "\\none.txt",
       platform::kErrorFileNotFound},
      {"a file in a missing folder gives 3", folder + "\\none\\a.txt",
       platform::kErrorPathNotFound},
  };
  for (const Missing& m : missing) {
    Faults faults;
    LayerHandle handle(os);
    faults.Equal("error", os.OpenToQuery(m.path.c_str(), handle.Ref()), m.want);
    faults.Equal("handle", handle.Get(), 0);
    report.Result("query open: " + std::string(m.label), faults);
  }
  Remove(file);
}

void LinkCountChecks(Platform& os, Report& report, const std::string& folder,
                     const std::string& links) {
  const std::string first = folder + "\\linked.txt";
  const std::string second = folder + "\\linked2.txt";
  Remove(second);
  auto count = [&os](const std::string& path, Faults& faults) {
    LayerHandle file(os);
    faults.Equal("error of the open", os.OpenToQuery(path.c_str(), file.Ref()),
                 0);
    std::uint32_t names = 0;
    faults.Equal("error", os.LinkCountOf(file.Get(), names), 0);
    return names;
  };
  {
    Faults faults;
    faults.Expect(WriteWhole(first, "x"), "cannot write " + first);
    faults.Equal("links", count(first, faults), 1);
    faults.Equal("links through a symbolic link to a file",
                 count(links + "\\to-file", faults), 1);
    report.Result("link count: 1 for a plain file, and through a symbolic link",
                  faults);
  }
  {
    Faults faults;
    faults.Expect(CreateHardLinkA(second.c_str(), first.c_str(), nullptr) !=
                      FALSE,
                  "CreateHardLinkA failed with " +
                      std::to_string(GetLastError()));
    faults.Equal("links of the first name", count(first, faults), 2);
    faults.Equal("links of the second name", count(second, faults), 2);
    faults.Expect(DeleteFileA(second.c_str()) != FALSE, "cannot delete the link");
    faults.Equal("links once the second name is gone", count(first, faults), 1);
    report.Result("link count: 2 for each name of a hard link, 1 once it goes",
                  faults);
  }
  Remove(second);
  Remove(first);
}

void OpenForWritingChecks(Platform& os, Report& report,
                          const std::string& folder) {
  const std::string path = folder + "\\writable.txt";
  const std::string content = "unchanged\r\n";
  struct Case {
    const char* label;
    bool readOnly;
    // A handle of another's while the call runs: its access and share mode;
    // no access for none.
    DWORD otherAccess;
    DWORD otherShare;
    std::string name;
    WinError want;
  };
  const Case cases[] = {
      {"a writable file gives 0", false, 0, 0, path, 0},
      {"a read-only file gives 5", true, 0, 0, path,
       platform::kErrorAccessDenied},
      {"a file held sharing read only gives 32", false, GENERIC_READ,
       FILE_SHARE_READ, path, platform::kErrorSharingViolation},
      {"a file held sharing read and write gives 0", false, GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, path, 0},
      // Shared as the holder shares: one writer may be joined by another.
      {"a file open for writing elsewhere, sharing read and write, gives 0",
       false, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, path, 0},
      {"a file held sharing everything but writing gives 32", false,
       GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, path,
       platform::kErrorSharingViolation},
      {"a missing file gives 2", false, 0, 0, folder + "\\none.txt",
       platform::kErrorFileNotFound},
      {"a file in a missing folder gives 3", false, 0, 0,
       folder + "\\none\\a.txt", platform::kErrorPathNotFound},
      {"a folder gives 5", false, 0, 0, folder, platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    Faults faults;
    faults.Expect(WriteWhole(path, content), "cannot write " + path);
    if (c.readOnly)
      faults.Expect(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) !=
                        FALSE,
                    "cannot make it read-only");
    WIN32_FILE_ATTRIBUTE_DATA before = {};
    faults.Expect(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard,
                                       &before) != FALSE,
                  "no attributes before");
    {
      std::unique_ptr<RawFile> other;
      if (c.otherAccess != 0) {
        other.reset(new RawFile(path, c.otherAccess, c.otherShare));
        faults.Expect(other->IsOpen(), "no other handle");
      }
      faults.Equal("error", os.OpenForWriting(c.name.c_str()), c.want);
    }
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    faults.Expect(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard,
                                       &after) != FALSE,
                  "no attributes after");
    faults.Equal("content", ReadWhole(path, FILE_SHARE_READ | FILE_SHARE_WRITE),
                 content);
    faults.Equal("attributes", after.dwFileAttributes, before.dwFileAttributes);
    faults.Expect(CompareFileTime(&after.ftLastWriteTime,
                                  &before.ftLastWriteTime) == 0,
                  "last write time changed");
    report.Result("open for writing: " + std::string(c.label), faults);
  }
  Remove(path);
}

void SystemFolderChecks(Platform& os, Report& report) {
  using Folder = Platform::Folder;
  char windows[MAX_PATH + 1];
  UINT length = GetWindowsDirectoryA(windows, sizeof windows);
  const std::string windowsDir(windows, length < sizeof windows ? length : 0);
  length = GetSystemWindowsDirectoryA(windows, sizeof windows);
  const std::string systemWindowsDir(windows,
                                     length < sizeof windows ? length : 0);
  // The layer must not read the environment, but in a prefix nobody
  // changed its variables tell the same folders: a second source to hold
  // the answers against.
  auto variable = [](const char* name) {
    char value[MAX_PATH + 1];
    DWORD got = GetEnvironmentVariableA(name, value, sizeof value);
    return std::string(value, got < sizeof value ? got : 0);
  };
  std::string programData = variable("ProgramData");
  struct Case {
    const char* label;
    Folder folder;
    // Must be found in a Wine prefix; equal to want where that is not empty
    // (ignoring case, but for the two folders of the same call).
    bool required;
    std::string want;
    // The variable of the 64-bit folders: none where it is not set (a
    // 32-bit Windows).
    const char* only;
  };
  const Case cases[] = {
      {"Windows", Folder::Windows, true, windowsDir, nullptr},
      {"SystemWindows", Folder::SystemWindows, true, systemWindowsDir, nullptr},
      {"ProgramFiles", Folder::ProgramFiles, true, variable("ProgramFiles"),
       nullptr},
      {"ProgramFilesX86", Folder::ProgramFilesX86, false, "", nullptr},
      {"CommonFiles", Folder::CommonFiles, true, variable("CommonProgramFiles"),
       nullptr},
      {"CommonFilesX86", Folder::CommonFilesX86, false, "", nullptr},
      {"ProgramFiles64", Folder::ProgramFiles64, false, variable("ProgramW6432"),
       "ProgramW6432"},
      {"CommonFiles64", Folder::CommonFiles64, false,
       variable("CommonProgramW6432"), "CommonProgramW6432"},
      {"ProgramData", Folder::ProgramData, true, programData, nullptr},
      {"CommonStartup", Folder::CommonStartup, true, "", nullptr},
  };
  for (const Case& c : cases) {
    Faults faults;
    std::string path = "stale";
    bool found = os.SystemFolder(c.folder, path);
    if (c.only != nullptr)
      faults.Expect(found == !c.want.empty(),
                    std::string(found ? "found" : "none") + " where " +
                        c.only + (c.want.empty() ? " is not set" : " is set"));
    if (!found) {
      faults.Expect(!c.required, "not found");
      faults.Equal("path of none", path, "");
    } else {
      DWORD attributes = GetFileAttributesA(path.c_str());
      faults.Expect(attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    "\"" + Printable(path) + "\" is not an existing folder");
      // A drive path, compared by callers as text: no trailing backslash
      // but a drive's own.
      faults.Expect(path.size() >= 3 && path.compare(1, 2, ":\\") == 0 &&
                        (path.size() == 3 || path.back() != '\\'),
                    "\"" + Printable(path) + "\" is not a drive path");
      bool sameCall =
          c.folder == Folder::Windows || c.folder == Folder::SystemWindows;
      if (sameCall)
        faults.Equal("path", path, c.want);
      else if (!c.want.empty())
        faults.Expect(lstrcmpiA(path.c_str(), c.want.c_str()) == 0,
                      "\"" + Printable(path) + "\", not \"" +
                          Printable(c.want) + "\"");
      if (c.folder == Folder::CommonStartup)
        faults.Expect(programData.size() > 3 && path.size() > programData.size() &&
                          CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE,
                                         path.c_str(),
                                         static_cast<int>(programData.size()),
                                         programData.c_str(),
                                         static_cast<int>(programData.size())) ==
                              CSTR_EQUAL &&
                          path[programData.size()] == '\\',
                      "not below ProgramData " + Printable(programData));
      // A 32-bit process is told the (x86) folders as its own, on a 64-bit
      // Windows as on a 32-bit one.
      std::string own;
      if (c.folder == Folder::ProgramFilesX86 &&
          os.SystemFolder(Folder::ProgramFiles, own))
        faults.Equal("path against ProgramFiles", path, own);
      if (c.folder == Folder::CommonFilesX86 &&
          os.SystemFolder(Folder::CommonFiles, own))
        faults.Equal("path against CommonFiles", path, own);
    }
    report.Result("system folder " + std::string(c.label) + ": " +
                      (found ? Printable(path) : std::string("none")),
                  faults);
  }
  {
    Faults faults;
    std::string path = "stale";
    faults.Expect(!os.SystemFolder(static_cast<Folder>(99), path),
                  "an unknown folder found");
    faults.Equal("path", path, "");
    report.Result("system folder: an unknown value gives none", faults);
  }
}

void RandomChecks(Platform& os, Report& report) {
  constexpr std::uint32_t kSize = 32;
  Faults faults;
  GuardedBuffer first(kSize);
  GuardedBuffer second(kSize);
  faults.Expect(os.RandomBytes(first.Bytes(), kSize), "the first call failed");
  faults.Expect(os.RandomBytes(second.Bytes(), kSize), "the second call failed");
  first.CheckGuards(faults);
  second.CheckGuards(faults);
  faults.Expect(first.Text(kSize) != second.Text(kSize), "the same bytes twice");
  // Every block of 8 written: one left as it was by chance is 2^-64.
  const std::string untouched(8, static_cast<char>(GuardedBuffer::kFill));
  for (std::uint32_t at = 0; at < kSize; at += 8)
    faults.Expect(first.Text(kSize).substr(at, 8) != untouched &&
                      second.Text(kSize).substr(at, 8) != untouched,
                  "bytes " + std::to_string(at) + " to " +
                      std::to_string(at + 7) + " not written");
  GuardedBuffer one(1);
  faults.Expect(os.RandomBytes(one.Bytes(), 1), "a 1-byte call failed");
  one.CheckGuards(faults);
  report.Result("random bytes: two calls differ, each written whole, nothing "
                "past the size",
                faults);
}

void SharedWordChecks(Platform& os, Report& report) {
  const std::string name =
      "Local\\QliPlatformTest-word-" + std::to_string(GetCurrentProcessId());
  {
    Faults faults;
    faults.Equal("error", os.WriteSharedWord(name.c_str(), 1),
                 platform::kErrorFileNotFound);
    report.Result("shared word: writing a name nobody made gives 2", faults);
  }
  LayerHandle first(os);
  {
    Faults faults;
    faults.Equal("error", os.CreateSharedWord(name.c_str(), first.Ref()), 0);
    faults.Expect(first.Get() != 0, "no handle");
    std::uint32_t value = 1234;
    faults.Equal("read's error", os.ReadSharedWord(first.Get(), value), 0);
    faults.Equal("word", value, 0);
    report.Result("shared word: made, it reads zero", faults);
  }
  {
    Faults faults;
    LayerHandle second(os);
    second.Ref() = 1234;
    faults.Equal("error", os.CreateSharedWord(name.c_str(), second.Ref()),
                 platform::kErrorAlreadyExists);
    faults.Equal("handle", second.Get(), 0);
    std::uint32_t value = 1234;
    faults.Equal("the first's read", os.ReadSharedWord(first.Get(), value), 0);
    faults.Equal("the first's word", value, 0);
    faults.Equal("write after", os.WriteSharedWord(name.c_str(), 3), 0);
    faults.Equal("the first's read after the write",
                 os.ReadSharedWord(first.Get(), value), 0);
    faults.Equal("the first's word after the write", value, 3);
    report.Result("shared word: made twice, 183 and the first still works",
                  faults);
  }
  {
    Faults faults;
    const std::uint32_t written = 0xA5C3F00Du;
    faults.Equal("write's error", os.WriteSharedWord(name.c_str(), written), 0);
    std::uint32_t value = 0;
    faults.Equal("read's error", os.ReadSharedWord(first.Get(), value), 0);
    faults.Equal("word", value, written);
    report.Result("shared word: written by name, read through the handle",
                  faults);
  }
  {
    Faults faults;
    first.Close();
    faults.Equal("error", os.WriteSharedWord(name.c_str(), 1),
                 platform::kErrorFileNotFound);
    report.Result("shared word: gone with its last handle", faults);
  }
  {
    // A name another kind of object holds is not a word of ours.
    Faults faults;
    const std::string taken = name + "-mutex";
    HANDLE mutex = CreateMutexA(nullptr, FALSE, taken.c_str());
    faults.Expect(mutex != nullptr, "no mutex");
    LayerHandle word(os);
    faults.Equal("error", os.CreateSharedWord(taken.c_str(), word.Ref()),
                 ERROR_INVALID_HANDLE);
    faults.Equal("handle", word.Get(), 0);
    if (mutex != nullptr)
      CloseHandle(mutex);
    report.Result("shared word: a name a mutex holds gives 6", faults);
  }
}

// MessageBoxA on a thread of its own, with the caption given.
struct Box {
  const char* caption;
  int answer;
};

DWORD WINAPI ShowBox(LPVOID param) {
  auto* box = static_cast<Box*>(param);
  box->answer = MessageBoxA(nullptr, "a waiting run's box", box->caption,
                            MB_OK);
  return 0;
}

HWND FindBox(const char* caption) {
  for (int tries = 0; tries < 100; ++tries) {
    HWND box = FindWindowA("#32770", caption);
    if (box != nullptr && IsWindowVisible(box))
      return box;
    Sleep(50);
  }
  return nullptr;
}

// Whether window becomes the foreground window within 5 s: Wine hands the
// activation to the window's thread, which takes it when it next reads its
// messages.
// This thread's messages are read meanwhile, as a window's thread does.
void ReadMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

bool BecomesForeground(HWND window) {
  for (int waited = 0; GetForegroundWindow() != window; waited += 10) {
    if (waited >= 5000)
      return false;
    ReadMessages();
    Sleep(10);
  }
  return true;
}

// The foreground window by class and caption, for a fault's text.
std::string ForegroundName() {
  HWND front = GetForegroundWindow();
  if (front == nullptr)
    return "none";
  char name[64] = {};
  char text[64] = {};
  GetClassNameA(front, name, sizeof name);
  GetWindowTextA(front, text, sizeof text);
  DWORD thread = GetWindowThreadProcessId(front, nullptr);
  return Printable(name) + " \"" + Printable(text) + "\" " +
         std::to_string(reinterpret_cast<std::uintptr_t>(front)) +
         " thread " + std::to_string(thread) +
         (IsWindowVisible(front) ? " visible" : " hidden");
}

void WindowChecks(Platform& os, Report& report) {
  const std::string caption =
      "qli trust " + std::to_string(GetCurrentProcessId());
  {
    Faults faults;
    Handle made = os.MakeForegroundWindow(caption.c_str());
    HWND window = reinterpret_cast<HWND>(made);
    faults.Expect(made != 0 && IsWindow(window) != FALSE, "no window");
    if (made != 0) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      faults.Equal("process", process, GetCurrentProcessId());
      char text[64] = {};
      GetClassNameA(window, text, sizeof text);
      faults.Expect(lstrcmpiA(text, "STATIC") == 0,
                    "class \"" + Printable(text) + "\"");
      GetWindowTextA(window, text, sizeof text);
      faults.Equal("caption", std::string(text), caption);
      faults.Expect(GetAncestor(window, GA_PARENT) == GetDesktopWindow(),
                    "not a top-level window");
      faults.Expect(GetForegroundWindow() == window, "not the foreground window");
      faults.Expect(FindWindowA("#32770", caption.c_str()) == nullptr,
                    "taken for a dialog");
      faults.Expect(!os.RaiseDialog(caption.c_str()),
                    "a window of the caption that is no dialog raised");
      os.DestroyWindowOf(made);
      faults.Expect(IsWindow(window) == FALSE, "still a window once destroyed");
    }
    report.Result("window: a top-level STATIC of ours with the caption, in "
                  "front, gone once destroyed",
                  faults);
  }
  {
    Faults faults;
    faults.Expect(!os.RaiseDialog(caption.c_str()), "raised with no box");
    report.Result("raise: no box of the caption gives false", faults);
  }
  {
    Faults faults;
    // Static: a box nobody dismissed outlives this block.
    static Box box;
    box = Box{caption.c_str(), -1};
    HANDLE thread = CreateThread(nullptr, 0, ShowBox, &box, 0, nullptr);
    faults.Expect(thread != nullptr, "no thread");
    HWND dialog = thread != nullptr ? FindBox(caption.c_str()) : nullptr;
    faults.Expect(dialog != nullptr, "no box seen");
    if (dialog != nullptr) {
      // Up and reading its messages, as a box that a second run finds.
      DWORD_PTR ignored = 0;
      faults.Expect(SendMessageTimeoutA(dialog, WM_NULL, 0, 0, SMTO_BLOCK, 5000,
                                        &ignored) != 0,
                    "the box does not answer");
      // Another window in front of it, as when the user went on working.
      // (Under Wine without a window manager the box itself comes up in
      // front only while this process is the foreground one.)
      Handle front = os.MakeForegroundWindow("qli in front");
      faults.Expect(BecomesForeground(reinterpret_cast<HWND>(front)),
                    "the other window is not in front: " + ForegroundName());
      faults.Expect(os.RaiseDialog(caption.c_str()), "the box not found");
      // Wine 8 under Xvfb without a window manager loses about one such
      // activation in twenty (the foreground left with no window); a second
      // raise has always brought it. Without SetForegroundWindow neither
      // does.
      bool raised = BecomesForeground(dialog) ||
                    (os.RaiseDialog(caption.c_str()) && BecomesForeground(dialog));
      faults.Expect(raised,
                    "the box is not the foreground window after two raises: " +
                        ForegroundName() + " (the box " +
                        std::to_string(reinterpret_cast<std::uintptr_t>(dialog)) +
                        " thread " +
                        std::to_string(GetWindowThreadProcessId(dialog, nullptr)) +
                        ")");
      if (front != 0)
        os.DestroyWindowOf(front);
      SendMessageA(dialog, WM_COMMAND, IDOK, 0);
    }
    if (thread != nullptr) {
      faults.Equal("the box's thread", WaitForSingleObject(thread, 10000),
                   WAIT_OBJECT_0);
      CloseHandle(thread);
      faults.Equal("the box's answer", static_cast<std::uint32_t>(box.answer),
                   IDOK);
    }
    report.Result("raise: a box of the caption comes to the front", faults);
  }
}

} // namespace

void TrustChecks(Platform& os, Report& report, const std::string& folder,
                 const std::string& links) {
  {
    Faults faults;
    DWORD attributes = GetFileAttributesA(links.c_str());
    faults.Expect(attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                  links + " is missing: run.sh makes it");
    report.Result("links folder there", faults);
  }
  HoldChecks(os, report, folder);
  FinalPathChecks(os, report, folder, links);
  LinkCountChecks(os, report, folder, links);
  OpenForWritingChecks(os, report, folder);
  SystemFolderChecks(os, report);
  RandomChecks(os, report);
  SharedWordChecks(os, report);
  WindowChecks(os, report);
}

} // namespace check
