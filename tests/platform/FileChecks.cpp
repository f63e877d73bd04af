// The file calls through the layer on real files in a scratch folder: each
// case lays out the folder, makes one call, and compares the error code
// Windows handed back and every file afterwards (content and read-only bit).
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>

namespace check {
namespace {

using platform::Platform;
using platform::WinError;

struct Entry {
  std::string name;
  std::string content;
  bool readOnly;
};

const char* const kNames[] = {"a.txt", "b.txt"};

class Scratch {
public:
  explicit Scratch(std::string folder) : folder_(std::move(folder)) {}
  std::string Path(const std::string& name) const {
    return folder_ + "\\" + name;
  }
  // A file name in a folder that does not exist.
  std::string Unreachable() const { return Path("none\\a.txt"); }

  // Only the entries, read-only where marked.
  bool Lay(const std::vector<Entry>& entries) const {
    for (const char* name : kNames) {
      SetFileAttributesA(Path(name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(Path(name).c_str());
    }
    for (const Entry& entry : entries) {
      if (!Write(Path(entry.name), entry.content))
        return false;
      if (entry.readOnly && !SetFileAttributesA(Path(entry.name).c_str(),
                                                FILE_ATTRIBUTE_READONLY))
        return false;
    }
    return true;
  }

  // The folder against entries: every file named there, nothing else.
  void Compare(const std::vector<Entry>& want, Faults& faults) const {
    for (const char* name : kNames) {
      const Entry* expected = nullptr;
      for (const Entry& entry : want)
        if (entry.name == name)
          expected = &entry;
      DWORD attributes = GetFileAttributesA(Path(name).c_str());
      std::string content;
      bool there =
          attributes != INVALID_FILE_ATTRIBUTES && Read(Path(name), content);
      if (expected == nullptr) {
        faults.Expect(!there, std::string(name) + " is there");
        continue;
      }
      if (!there) {
        faults.Expect(false, std::string(name) + " is missing");
        continue;
      }
      faults.Equal((std::string(name) + " holds").c_str(), content,
                   expected->content);
      faults.Expect(
          ((attributes & FILE_ATTRIBUTE_READONLY) != 0) == expected->readOnly,
          std::string(name) +
              (expected->readOnly ? " is not read-only" : " is read-only"));
    }
  }

private:
  static bool Write(const std::string& path, const std::string& content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, content.data(),
                        static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok != FALSE && written == content.size();
  }

  static bool Read(const std::string& path, std::string& content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return false;
    char chunk[256];
    DWORD got = 0;
    content.clear();
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE &&
           got > 0)
      content.append(chunk, got);
    CloseHandle(file);
    return true;
  }

  std::string folder_;
};

// Flushes a.txt while this program holds it open for reading, shared for
// reading and writing.
WinError FlushWhileHeld(Platform& os, const Scratch& s, std::uint32_t share) {
  HANDLE holder = CreateFileA(s.Path("a.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (holder == INVALID_HANDLE_VALUE)
    return 0xFFFFFFFFu;
  WinError error = os.FlushFileAt(s.Path("a.txt").c_str(), share);
  CloseHandle(holder);
  return error;
}

struct FileCase {
  const char* name;
  std::vector<Entry> before;
  std::function<WinError(Platform&, const Scratch&)> call;
  WinError want;
  std::vector<Entry> after;
};

const Entry kNew{"a.txt", "new content\r\n", false};
const Entry kNewReadOnly{"a.txt", "new content\r\n", true};
const Entry kOld{"b.txt", "old", false};
const Entry kOldReadOnly{"b.txt", "old", true};
const Entry kCopied{"b.txt", "new content\r\n", false};

const std::vector<FileCase>& Cases() {
  using platform::kFileAttributeNormal;
  using platform::kFileAttributeReadOnly;
  using platform::kFileShareRead;
  using platform::kFileShareWrite;
  using platform::kMoveFileReplaceExisting;
  using platform::kMoveFileWriteThrough;
  constexpr std::uint32_t kShareBoth = kFileShareRead | kFileShareWrite;
  constexpr std::uint32_t kReplaceThrough =
      kMoveFileReplaceExisting | kMoveFileWriteThrough;
  static const std::vector<FileCase> cases = {
      {"set attributes: read-only on a file",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.SetFileAttributesTo(s.Path("a.txt").c_str(),
                                       kFileAttributeReadOnly);
       },
       0,
       {kNewReadOnly}},
      {"set attributes: normal on a read-only file",
       {kNewReadOnly},
       [](Platform& os, const Scratch& s) {
         return os.SetFileAttributesTo(s.Path("a.txt").c_str(),
                                       kFileAttributeNormal);
       },
       0,
       {kNew}},
      {"set attributes: a missing file",
       {},
       [](Platform& os, const Scratch& s) {
         return os.SetFileAttributesTo(s.Path("a.txt").c_str(),
                                       kFileAttributeNormal);
       },
       2,
       {}},
      {"set attributes: a file in a missing folder",
       {},
       [](Platform& os, const Scratch& s) {
         return os.SetFileAttributesTo(s.Unreachable().c_str(),
                                       kFileAttributeNormal);
       },
       3,
       {}},

      {"delete: a file",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.DeleteFileAt(s.Path("a.txt").c_str());
       },
       0,
       {kOld}},
      {"delete: a read-only file is refused",
       {kNewReadOnly},
       [](Platform& os, const Scratch& s) {
         return os.DeleteFileAt(s.Path("a.txt").c_str());
       },
       5,
       {kNewReadOnly}},
      {"delete: a missing file",
       {kOld},
       [](Platform& os, const Scratch& s) {
         return os.DeleteFileAt(s.Path("a.txt").c_str());
       },
       2,
       {kOld}},
      {"delete: a file in a missing folder",
       {},
       [](Platform& os, const Scratch& s) {
         return os.DeleteFileAt(s.Unreachable().c_str());
       },
       3,
       {}},

      {"flush: a file, sharing read and write",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.FlushFileAt(s.Path("a.txt").c_str(), kShareBoth);
       },
       0,
       {kNew}},
      {"flush: a read-only file is refused",
       {kNewReadOnly},
       [](Platform& os, const Scratch& s) {
         return os.FlushFileAt(s.Path("a.txt").c_str(), kShareBoth);
       },
       5,
       {kNewReadOnly}},
      {"flush: a missing file",
       {},
       [](Platform& os, const Scratch& s) {
         return os.FlushFileAt(s.Path("a.txt").c_str(), kShareBoth);
       },
       2,
       {}},
      {"flush: a file in a missing folder",
       {},
       [](Platform& os, const Scratch& s) {
         return os.FlushFileAt(s.Unreachable().c_str(), kShareBoth);
       },
       3,
       {}},
      {"flush: a file held open for reading, sharing read and write",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return FlushWhileHeld(os, s, kShareBoth);
       },
       0,
       {kNew}},
      {"flush: a file held open for reading, sharing write only",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return FlushWhileHeld(os, s, kFileShareWrite);
       },
       32,
       {kNew}},

      {"copy: to a new name",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.CopyFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              false);
       },
       0,
       {kNew, kCopied}},
      {"copy: over an existing file",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.CopyFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              false);
       },
       0,
       {kNew, kCopied}},
      {"copy: over an existing file, failing if it exists",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.CopyFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              true);
       },
       80,
       {kNew, kOld}},
      {"copy: a missing source",
       {kOld},
       [](Platform& os, const Scratch& s) {
         return os.CopyFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              false);
       },
       2,
       {kOld}},
      {"copy: into a missing folder",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.CopyFileTo(s.Path("a.txt").c_str(), s.Unreachable().c_str(),
                              false);
       },
       3,
       {kNew}},

      {"move: to a new name",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.MoveFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              0);
       },
       0,
       {kCopied}},
      {"move: onto an existing file, not replacing",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.MoveFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              0);
       },
       183,
       {kNew, kOld}},
      {"move: replacing an existing file",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.MoveFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              kMoveFileReplaceExisting);
       },
       0,
       {kCopied}},
      {"move: replacing an existing file, written through",
       {kNew, kOld},
       [](Platform& os, const Scratch& s) {
         return os.MoveFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              kReplaceThrough);
       },
       0,
       {kCopied}},
      {"move: a missing source",
       {kOld},
       [](Platform& os, const Scratch& s) {
         return os.MoveFileTo(s.Path("a.txt").c_str(), s.Path("b.txt").c_str(),
                              kReplaceThrough);
       },
       2,
       {kOld}},

      {"probe: a new name leaves no file",
       {kOld},
       [](Platform& os, const Scratch& s) {
         return os.ProbeNewFile(s.Path("a.txt").c_str());
       },
       0,
       {kOld}},
      {"probe: a name that exists",
       {kNew},
       [](Platform& os, const Scratch& s) {
         return os.ProbeNewFile(s.Path("a.txt").c_str());
       },
       80,
       {kNew}},
      {"probe: a name in a missing folder",
       {},
       [](Platform& os, const Scratch& s) {
         return os.ProbeNewFile(s.Unreachable().c_str());
       },
       3,
       {}},
  };
  return cases;
}

void AttributeChecks(Platform& os, Report& report, const Scratch& s,
                     const std::string& folder) {
  using platform::kFileAttributeDirectory;
  using platform::kFileAttributeReadOnly;
  using platform::kInvalidFileAttributes;
  struct Case {
    const char* name;
    std::string path;
    WinError want;
    // Attribute bits that must be set and clear; ignored on failure, where
    // the attributes must be kInvalidFileAttributes.
    std::uint32_t set, clear;
  };
  const Case cases[] = {
      {"attributes: a file", s.Path("a.txt"), 0, 0,
       kFileAttributeDirectory | kFileAttributeReadOnly},
      {"attributes: a read-only file", s.Path("b.txt"), 0,
       kFileAttributeReadOnly, kFileAttributeDirectory},
      {"attributes: a folder", folder, 0, kFileAttributeDirectory, 0},
      {"attributes: a missing file", s.Path("c.txt"), 2, 0, 0},
      {"attributes: a file in a missing folder", s.Unreachable(), 3, 0, 0},
  };
  bool laid = s.Lay({kNew, kOldReadOnly});
  for (const Case& c : cases) {
    Faults faults;
    faults.Expect(laid, "cannot lay out the files");
    std::uint32_t attributes = 0x12345678u;
    WinError error = os.FileAttributes(c.path.c_str(), attributes);
    faults.Equal("error", error, c.want);
    if (c.want != 0) {
      faults.Equal("attributes", attributes, kInvalidFileAttributes);
    } else {
      faults.Expect(attributes != kInvalidFileAttributes &&
                        (attributes & c.set) == c.set &&
                        (attributes & c.clear) == 0,
                    "attributes " + std::to_string(attributes));
    }
    report.Result(c.name, faults);
  }
}

} // namespace

void FileChecks(Platform& os, Report& report, const std::string& folder) {
  Scratch s(folder);
  AttributeChecks(os, report, s, folder);
  for (const FileCase& c : Cases()) {
    Faults faults;
    if (!s.Lay(c.before)) {
      faults.Expect(false, "cannot lay out the files");
    } else {
      faults.Equal("error", c.call(os, s), c.want);
      s.Compare(c.after, faults);
    }
    report.Result(c.name, faults);
  }
  s.Lay({});
}

} // namespace check
