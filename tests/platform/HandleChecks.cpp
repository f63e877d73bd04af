// The calls by handle through the layer on real files: a new file made
// exclusively (never through a link at its name), an existing one opened to
// write or as the name itself, the facts of a handle, reads, whole writes,
// the rewind, the end, the flush, the rename and the removal through the
// handle, free space and the temporary folder.
//
// The links, the sparse file and the small drive come from run.sh (Wine 8's
// CreateSymbolicLinkA makes nothing): see there. Where Wine answers otherwise
// than Windows documents, the check says which it saw, and run.sh looks at
// what is left on disk from the Unix side.
#include "tests/platform/Check.h"
#include "tests/platform/RawFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace check {
namespace {

using platform::Handle;
using platform::Platform;
using platform::WinError;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The bytes the checks write: every value, in an order that shows a block
// read or written twice or out of place.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFFu);
  return bytes;
}

WinError Write(Platform& os, Handle file, const std::string& bytes) {
  return os.WriteTo(file, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()));
}

// Everything left to read, in chunks of size; the error of the first read
// that fails.
WinError ReadRest(Platform& os, Handle file, std::uint32_t size,
                  std::string& bytes) {
  std::vector<unsigned char> chunk(size);
  bytes.clear();
  for (;;) {
    std::uint32_t got = 0xFFFFFFFFu;
    WinError error = os.ReadFrom(file, chunk.data(), size, got);
    if (error != 0)
      return error;
    if (got == 0)
      return 0;
    if (got > size)
      return 0xFFFFFFFFu;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The fixtures run.sh lays in handles (C:\qli-handles).
struct Fixture {
  std::string folder;  // the scratch folder, for files made here
  std::string handles; // run.sh's
  std::string Path(const char* name) const { return handles + "\\" + name; }
  std::string Scratch(const char* name) const { return folder + "\\" + name; }
};

const char kPlain[] = "plain\n";

void CreateNewChecks(Platform& os, Report& report, const Fixture& f) {
  // Anything standing under the name, a link of any kind included, is a
  // name that exists; nothing is made at a link's target.
  struct Case {
    const char* label;
    std::string path;
    WinError want;
  };
  const Case cases[] = {
      {"an existing file gives 80", f.Path("plain.txt"),
       platform::kErrorFileExists},
      {"a folder gives 80", f.Path("real"), platform::kErrorFileExists},
      {"a dangling link gives 80", f.Path("dangling"),
       platform::kErrorFileExists},
      {"a link to a file gives 80", f.Path("to-plain"),
       platform::kErrorFileExists},
      {"a link to a folder gives 80", f.Path("to-folder"),
       platform::kErrorFileExists},
      {"a name in a missing folder gives 3", f.Path("none\\new.txt"),
       platform::kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    Faults faults;
    LayerHandle file(os);
    file.Ref() = 1234;
    faults.Equal("error",
                 os.CreateNewFile(c.path.c_str(), 0, false, file.Ref()),
                 c.want);
    faults.Equal("handle", file.Get(), 0);
    file.Ref() = 0;
    faults.Equal("plain.txt", ReadWhole(f.Path("plain.txt"), kShareAll),
                 kPlain);
    faults.Expect(!Exists(f.Path("missing.txt")),
                  "missing.txt made at the dangling link's target");
    report.Result("create new: " + std::string(c.label), faults);
  }

  const std::string path = f.Scratch("new.txt");
  Remove(path);
  {
    Faults faults;
    LayerHandle file(os);
    faults.Equal("error", os.CreateNewFile(path.c_str(), 0, false, file.Ref()),
                 0);
    Platform::FileFacts facts;
    faults.Equal("facts' error", os.FactsOfHandle(file.Get(), facts), 0);
    faults.Equal("size", facts.size, 0);
    faults.Equal("links", facts.links, 1);
    faults.Expect((facts.attributes &
                   (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_READONLY)) == 0,
                  "attributes " + Hex(facts.attributes));
    faults.Equal("final path", FinalPathOfHandle(os, file.Get(), faults),
                 Final(path));
    // Shared with nobody: no reader, writer or remover gets in.
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE, DELETE};
    for (DWORD access : accesses) {
      RawFile other(path, access, kShareAll);
      faults.Expect(!other.IsOpen(), "opened again with access " + Hex(access));
      faults.Equal("a second open's error", other.Error(),
                   ERROR_SHARING_VIOLATION);
    }
    faults.Equal("written while held", Write(os, file.Get(), "made"), 0);
    file.Close();
    faults.Equal("content once closed", ReadWhole(path, kShareAll), "made");
    report.Result("create new: a new name, size 0, one name, its own final "
                  "path, a second open refused with 32, kept once closed",
                  faults);
  }
  Remove(path);

  struct Attributes {
    const char* label;
    std::uint32_t given;
    DWORD want;
  };
  // Only hidden and system are for the new file to take; read-only (and
  // anything else) must not slip through into CreateFileA's flags.
  const Attributes attributes[] = {
      {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"hidden, read-only dropped",
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN},
      {"none", 0, 0},
  };
  for (const Attributes& a : attributes) {
    Faults faults;
    Remove(path);
    LayerHandle file(os);
    faults.Equal("error",
                 os.CreateNewFile(path.c_str(), a.given, false, file.Ref()), 0);
    Platform::FileFacts facts;
    faults.Equal("facts' error", os.FactsOfHandle(file.Get(), facts), 0);
    constexpr DWORD kJudged =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    faults.Equal("attributes by the handle", facts.attributes & kJudged,
                 a.want);
    file.Close();
    DWORD after = GetFileAttributesA(path.c_str());
    faults.Equal("attributes once closed", after & kJudged, a.want);
    faults.Expect(after != INVALID_FILE_ATTRIBUTES, "gone once closed");
    report.Result("create new: attributes " + std::string(a.label), faults);
  }
  Remove(path);

  {
    Faults faults;
    LayerHandle file(os);
    faults.Equal("error", os.CreateNewFile(path.c_str(), 0, true, file.Ref()),
                 0);
    faults.Expect(Exists(path), "not there while open");
    RawFile other(path, GENERIC_READ, kShareAll);
    faults.Equal("a second open's error", other.Error(),
                 ERROR_SHARING_VIOLATION);
    faults.Equal("written", Write(os, file.Get(), Pattern(5000)), 0);
    faults.Equal("rewound", os.Rewind(file.Get()), 0);
    std::string back;
    faults.Equal("read back", ReadRest(os, file.Get(), 1000, back), 0);
    faults.Expect(back == Pattern(5000), "not read back as written");
    file.Close();
    faults.Expect(!Exists(path), "still there once closed");
    report.Result("create new, temporary: there while open, shared with "
                  "nobody, read back through its handle, gone once closed",
                  faults);
  }
  Remove(path);
}

// The child's side is HoldTemporary below.
void KilledTemporaryCheck(Platform& os, Report& report, const Fixture& f,
                          const std::string& program) {
  (void)os;
  const std::string path = f.Scratch("killed.tmp");
  Remove(path);
  Faults faults;
  std::string line = "\"" + program + "\" hold-temporary \"" + path + "\"";
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back('\0');
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  PROCESS_INFORMATION child = {};
  bool started =
      CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &start, &child) != FALSE;
  faults.Expect(started,
                "cannot start the holder: " + std::to_string(GetLastError()));
  if (started) {
    bool seen = false;
    for (int waited = 0; waited < 10000 && !seen; waited += 20) {
      seen = Exists(path);
      if (!seen && WaitForSingleObject(child.hProcess, 20) == WAIT_OBJECT_0)
        break;
    }
    faults.Expect(seen, "the holder made no file");
    faults.Expect(TerminateProcess(child.hProcess, 9) != FALSE,
                  "cannot kill the holder");
    faults.Equal("the holder's end", WaitForSingleObject(child.hProcess, 10000),
                 WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    faults.Equal("the holder's exit code (killed)", code, 9);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    faults.Expect(!Exists(path), "the temporary outlived its killed holder");
  }
  Remove(path);
  report.Result("create new, temporary: gone once its holder is killed",
                faults);
}

void OpenToWriteChecks(Platform& os, Report& report, const Fixture& f) {
  {
    // Links followed: the handle is the target's, and what is written
    // through it lands there.
    Faults faults;
    LayerHandle file(os);
    faults.Equal("error",
                 os.OpenToWrite(f.Path("to-plain").c_str(), file.Ref()), 0);
    faults.Equal("final path", FinalPathOfHandle(os, file.Get(), faults),
                 Final(f.Path("plain.txt")));
    Platform::FileFacts facts;
    faults.Equal("facts' error (no read access asked)",
                 os.FactsOfHandle(file.Get(), facts), 0);
    faults.Equal("size", facts.size, std::strlen(kPlain));
    faults.Equal("links", facts.links, 1);
    // Written over from byte 0 and ended there, as a write in place does.
    faults.Equal("write", Write(os, file.Get(), "PL"), 0);
    faults.Equal("end", os.EndFileHere(file.Get()), 0);
    faults.Equal("flush", os.FlushHandle(file.Get()), 0);
    file.Close();
    faults.Equal("plain.txt", ReadWhole(f.Path("plain.txt"), kShareAll), "PL");
    faults.Expect(WriteWhole(f.Path("plain.txt"), kPlain),
                  "cannot write plain.txt back");
    report.Result("open to write: through a link to a file, the target's "
                  "final path and facts, written and cut short there",
                  faults);
  }
  const std::string path = f.Scratch("held.txt");
  struct Case {
    const char* label;
    std::string path;
    DWORD otherAccess; // 0: no other handle
    DWORD otherShare;
    WinError want;
  };
  const Case cases[] = {
      {"a file held sharing read and write", path, GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
      {"a file held sharing read only gives 32", path, GENERIC_READ,
       FILE_SHARE_READ, platform::kErrorSharingViolation},
      {"a missing file gives 2", f.Scratch("none.txt"), 0, 0,
       platform::kErrorFileNotFound},
      {"a folder gives 5", f.Path("real"), 0, 0, platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    Faults faults;
    faults.Expect(WriteWhole(path, "held"), "cannot write " + path);
    std::unique_ptr<RawFile> other;
    if (c.otherAccess != 0) {
      other.reset(new RawFile(path, c.otherAccess, c.otherShare));
      faults.Expect(other->IsOpen(), "no holder");
    }
    LayerHandle file(os);
    file.Ref() = 1234;
    faults.Equal("error", os.OpenToWrite(c.path.c_str(), file.Ref()), c.want);
    if (c.want != 0) {
      faults.Equal("handle", file.Get(), 0);
      file.Ref() = 0;
    }
    report.Result("open to write: " + std::string(c.label), faults);
  }
  Remove(path);
}

void NameItselfChecks(Platform& os, Report& report, const Fixture& f) {
  const std::string hard = f.Scratch("hard.txt");
  const std::string hard2 = f.Scratch("hard2.txt");
  Remove(hard2);
  bool linked = WriteWhole(hard, "hard") &&
                CreateHardLinkA(hard2.c_str(), hard.c_str(), nullptr) != FALSE;
  // What a caller judges a name by: its attributes, names and final path.
  // A plain file's final path is the name itself.
  struct Case {
    const char* label;
    std::string path;
    WinError want;
    std::uint32_t links;
    bool plain; // a file of its own final path, no reparse or folder bit
  };
  const Case cases[] = {
      {"a plain file", f.Path("plain.txt"), 0, 1, true},
      {"a file of two names", hard, 0, 2, true},
      {"a folder", f.Path("real"), 0, 1, false},
      {"a missing name gives 2", f.Path("none.txt"),
       platform::kErrorFileNotFound, 0, false},
  };
  for (const Case& c : cases) {
    Faults faults;
    faults.Expect(linked, "cannot make the hard link");
    LayerHandle file(os);
    faults.Equal("error", os.OpenNameItself(c.path.c_str(), file.Ref()),
                 c.want);
    if (c.want == 0) {
      Platform::FileFacts facts;
      faults.Equal("facts' error", os.FactsOfHandle(file.Get(), facts), 0);
      faults.Equal("links", facts.links, c.links);
      bool bits = (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY |
                                       FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
      faults.Expect(bits != c.plain, "attributes " + Hex(facts.attributes));
      faults.Equal("final path", FinalPathOfHandle(os, file.Get(), faults),
                   Final(c.path));
    } else {
      faults.Equal("handle", file.Get(), 0);
    }
    report.Result("name itself: " + std::string(c.label), faults);
  }

  // Links. Windows opens the link itself (FILE_FLAG_OPEN_REPARSE_POINT): its
  // reparse bit is set. Wine 8 and 10 follow it: the handle is the target's,
  // whose final path is not the link's name. Either way such a handle is not a
  // plain file of its own final path, and that is what a caller refuses.
  struct Link {
    const char* label;
    std::string path;
    std::string target; // "" for none
  };
  const Link links[] = {
      {"a link to a file", f.Path("to-plain"), f.Path("plain.txt")},
      {"a link to a folder", f.Path("to-folder"), f.Path("real")},
      {"a dangling link", f.Path("dangling"), ""},
  };
  for (const Link& l : links) {
    Faults faults;
    LayerHandle file(os);
    WinError error = os.OpenNameItself(l.path.c_str(), file.Ref());
    std::string seen;
    if (error == 0) {
      Platform::FileFacts facts;
      faults.Equal("facts' error", os.FactsOfHandle(file.Get(), facts), 0);
      std::string final = FinalPathOfHandle(os, file.Get(), faults);
      bool reparse = (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      faults.Expect(reparse || final != Final(l.path),
                    "taken for a plain name: attributes " +
                        Hex(facts.attributes) + ", final path " +
                        Printable(final));
      if (reparse)
        seen = "the link itself (attributes " + Hex(facts.attributes) + ")";
      else if (!l.target.empty() && final == Final(l.target))
        seen = "followed to its target";
      else
        seen = "final path " + Printable(final);
    } else {
      // Wine 8 and 10 follow a dangling link to nothing.
      faults.Expect(l.target.empty() && platform::IsGone(error),
                    "error " + std::to_string(error));
      seen = "error " + std::to_string(error);
    }
    report.Result("name itself: " + std::string(l.label) + ": " + seen +
                      ", never a plain name",
                  faults);
  }
  Remove(hard2);
  Remove(hard);
}

void FactsChecks(Platform& os, Report& report, const Fixture& f) {
  // run.sh's sparse file: past 4 GiB, by every handle that may ask.
  constexpr std::uint64_t kBig = 5ull * 1024 * 1024 * 1024 + 3;
  const std::string big = f.Path("big.bin");
  Faults faults;
  LayerHandle itself(os);
  LayerHandle writer(os);
  faults.Equal("name itself's error",
               os.OpenNameItself(big.c_str(), itself.Ref()), 0);
  faults.Equal("open to write's error",
               os.OpenToWrite(big.c_str(), writer.Ref()), 0);
  for (Handle file : {itself.Get(), writer.Get()}) {
    Platform::FileFacts facts;
    faults.Equal("facts' error", os.FactsOfHandle(file, facts), 0);
    faults.Equal("size", facts.size, kBig);
    faults.Equal("links", facts.links, 1);
  }
  report.Result("facts: a sparse file of 5 GiB and 3 bytes, through both opens",
                faults);
}

void ReadWriteChecks(Platform& os, Report& report, const Fixture& f) {
  const std::string path = f.Scratch("rw.bin");
  Remove(path);
  const std::string whole = Pattern(300000);
  {
    Faults faults;
    LayerHandle file(os);
    faults.Equal("create", os.CreateNewFile(path.c_str(), 0, false, file.Ref()),
                 0);
    faults.Equal("write", Write(os, file.Get(), whole), 0);
    faults.Equal("flush", os.FlushHandle(file.Get()), 0);
    Platform::FileFacts facts;
    faults.Equal("facts' error", os.FactsOfHandle(file.Get(), facts), 0);
    faults.Equal("size", facts.size, whole.size());
    faults.Equal("rewind", os.Rewind(file.Get()), 0);
    // Chunks that do not divide the size: the last read is short, then 0.
    std::string back;
    faults.Equal("read", ReadRest(os, file.Get(), 4099, back), 0);
    faults.Expect(back == whole, "read back " + std::to_string(back.size()) +
                                     " bytes, not the " +
                                     std::to_string(whole.size()) + " written");
    unsigned char byte = 0;
    std::uint32_t got = 1234;
    faults.Equal("a read at the end", os.ReadFrom(file.Get(), &byte, 1, got),
                 0);
    faults.Equal("bytes at the end", got, 0);
    // A shorter write over it from the start, then the end there.
    faults.Equal("rewind again", os.Rewind(file.Get()), 0);
    faults.Equal("short write", Write(os, file.Get(), "short"), 0);
    faults.Equal("end", os.EndFileHere(file.Get()), 0);
    faults.Equal("facts' error after the end",
                 os.FactsOfHandle(file.Get(), facts), 0);
    faults.Equal("size after the end", facts.size, 5);
    file.Close();
    faults.Equal("content once closed", ReadWhole(path, kShareAll), "short");
    report.Result("read, write, rewind, end: 300,000 bytes written whole, "
                  "read back in odd chunks to 0, cut to 5 bytes",
                  faults);
  }
  {
    // What each open does not allow, refused rather than done.
    Faults faults;
    faults.Expect(WriteWhole(path, "kept"), "cannot write " + path);
    LayerHandle writer(os);
    LayerHandle itself(os);
    faults.Equal("open to write", os.OpenToWrite(path.c_str(), writer.Ref()),
                 0);
    faults.Equal("name itself", os.OpenNameItself(path.c_str(), itself.Ref()),
                 0);
    unsigned char byte = 0;
    std::uint32_t got = 1234;
    faults.Equal("read through a handle to write",
                 os.ReadFrom(writer.Get(), &byte, 1, got),
                 platform::kErrorAccessDenied);
    faults.Equal("bytes read", got, 0);
    faults.Equal("write through the name itself", Write(os, itself.Get(), "x"),
                 platform::kErrorAccessDenied);
    faults.Equal("removal through a handle to write",
                 os.DeleteByHandle(writer.Get()), platform::kErrorAccessDenied);
    faults.Equal("flush through the name itself", os.FlushHandle(itself.Get()),
                 platform::kErrorAccessDenied);
    faults.Equal("content", ReadWhole(path, kShareAll), "kept");
    // Windows refuses the end without FILE_WRITE_DATA (5). Wine 8 and 10 let
    // the name itself's FILE_WRITE_ATTRIBUTES cut the file: told, not judged.
    WinError end = os.EndFileHere(itself.Get());
    std::string cut =
        ReadWhole(path, kShareAll) == "kept" ? "" : ", the file cut";
    writer.Close();
    itself.Close();
    report.Result("read, write, removal, flush: refused with 5 by a handle "
                  "without the access; the end by the name itself: " +
                      std::to_string(end) + cut,
                  faults);
  }
  Remove(path);
}

// A request to run.sh (see there), which answers with what.done once done:
// "via" re-points C:\qli-handles\via from real to another; "swap" renames
// the folder stay away to stay-away and puts a link to elsewhere in its
// place.
bool AskRunSh(const Fixture& f, const std::string& what) {
  if (!WriteWhole(f.Path((what + ".request").c_str()), what))
    return false;
  for (int waited = 0; waited < 10000; waited += 20) {
    if (Exists(f.Path((what + ".done").c_str())))
      return true;
    Sleep(20);
  }
  return false;
}

bool ExistsWide(const std::string& path) {
  std::wstring wide(path.begin(), path.end());
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RenameChecks(Platform& os, Report& report, const Fixture& f) {
  const std::string from = f.Scratch("from.txt");
  const std::string to = f.Scratch("to.txt");
  char cwd[MAX_PATH + 1];
  DWORD cwdLength = GetCurrentDirectoryA(sizeof cwd, cwd);
  const std::string before(cwd, cwdLength < sizeof cwd ? cwdLength : 0);
  // Elsewhere, so that a name taken against it shows.
  SetCurrentDirectoryA(f.Path("another").c_str());
  // A name that passes MAX_PATH only as a whole path.
  const std::string longName(250, 'n');
  const std::string longPath = Final(f.folder + "\\" + longName);

  struct Case {
    std::string label;
    std::string path;  // the new path
    std::string lands; // where the file is then ("" for where it was)
    bool replace;
    bool existing; // lands there before
    bool held;     // and open elsewhere, sharing everything
    WinError want; // or kAny for any error (told)
  };
  constexpr WinError kAny = 0xFFFFFFFFu;
  const Case cases[] = {
      {"to a new path", to, to, false, false, false, 0},
      {"to a \\\\?\\ path", Final(to), to, false, false, false, 0},
      {"into another folder", f.Path("real\\moved.txt"),
       f.Path("real\\moved.txt"), false, false, false, 0},
      {"replacing a file", to, to, true, true, false, 0},
      {"onto a file, not replacing, gives 183", to, "", false, true, false,
       platform::kErrorAlreadyExists},
      // Windows allows a rename over a file open with FILE_SHARE_DELETE;
      // Wine refuses any rename onto an open file.
      {"replacing a file held open elsewhere", to, "", true, true, true, kAny},
      // Made whole against the current directory, as Windows documents for
      // a relative path: a bare name does not stay in the file's folder.
      {"a bare name lands in the current directory", "to.txt",
       f.Path("another\\to.txt"), false, false, false, 0},
      {"to a path past MAX_PATH (" + std::to_string(longPath.size()) + ")",
       longPath, longPath, false, false, false, 0},
      {"an empty path gives 123", "", "", false, false, false,
       ERROR_INVALID_NAME},
      {"a path past 32,767 characters gives 206", std::string(32768, 'p'), "",
       false, false, false, platform::kErrorFilenameExcedRange},
  };
  for (const Case& c : cases) {
    Faults faults;
    Remove(from);
    Remove(to);
    Remove(f.Path("another\\to.txt"));
    Remove(f.Path("real\\moved.txt"));
    DeleteFileW(std::wstring(longPath.begin(), longPath.end()).c_str());
    if (c.existing)
      faults.Expect(WriteWhole(to, "old"), "cannot write " + to);
    LayerHandle file(os);
    faults.Equal("create", os.CreateNewFile(from.c_str(), 0, false, file.Ref()),
                 0);
    faults.Equal("write", Write(os, file.Get(), "renamed"), 0);
    WinError error = 0;
    {
      std::unique_ptr<RawFile> holder;
      if (c.held) {
        holder.reset(new RawFile(to, GENERIC_READ, kShareAll));
        faults.Expect(holder->IsOpen(), "no holder");
      }
      error = os.RenameHandle(file.Get(), c.path.c_str(), c.replace);
    }
    std::string told;
    if (c.want == kAny) {
      faults.Expect(error != 0, "renamed");
      told = ": " + std::to_string(error);
    } else {
      faults.Equal("error", error, c.want);
    }
    const std::string& lies = c.lands.empty() ? from : c.lands;
    bool longOne = &lies == &c.lands && c.lands == longPath;
    if (!longOne)
      faults.Equal("final path", FinalPathOfHandle(os, file.Get(), faults),
                   Final(lies));
    file.Close();
    if (longOne)
      faults.Expect(ExistsWide(longPath), "not at the long path");
    else
      faults.Equal("the file", ReadWhole(lies, kShareAll), "renamed");
    faults.Expect(c.lands.empty() == Exists(from),
                  c.lands.empty() ? "the old name is gone"
                                  : "the old name is still there");
    if (c.existing && c.lands.empty())
      faults.Equal("the file there before", ReadWhole(to, kShareAll), "old");
    report.Result("rename: " + c.label + told, faults);
  }
  Remove(from);
  Remove(to);
  Remove(f.Path("another\\to.txt"));
  Remove(f.Path("real\\moved.txt"));
  DeleteFileW(std::wstring(longPath.begin(), longPath.end()).c_str());

  {
    // Made through via (a link to real); via re-pointed at another, and the
    // current directory entered through it: the final path had when the
    // file was made still leads to real, and the file goes there. run.sh
    // looks again from the Unix side.
    Faults faults;
    faults.Expect(SetCurrentDirectoryA(f.Path("via").c_str()) != FALSE,
                  "cannot enter via");
    LayerHandle file(os);
    faults.Equal("create",
                 os.CreateNewFile(f.Path("via\\placing.tmp").c_str(), 0, false,
                                  file.Ref()),
                 0);
    std::string made = FinalPathOfHandle(os, file.Get(), faults);
    faults.Equal("final path made", made, Final(f.Path("real\\placing.tmp")));
    faults.Equal("write", Write(os, file.Get(), "placed by handle\n"), 0);
    faults.Expect(AskRunSh(f, "via"), "run.sh did not re-point via");
    LayerHandle via(os);
    faults.Equal("via's open", os.OpenToQuery(f.Path("via").c_str(), via.Ref()),
                 0);
    faults.Equal("via now", FinalPathOfHandle(os, via.Get(), faults),
                 Final(f.Path("another")));
    const std::string placed =
        made.substr(0, made.rfind('\\') + 1) + "placed.txt";
    faults.Equal("rename", os.RenameHandle(file.Get(), placed.c_str(), false),
                 0);
    faults.Equal("final path renamed",
                 FinalPathOfHandle(os, file.Get(), faults),
                 Final(f.Path("real\\placed.txt")));
    file.Close();
    faults.Equal("real\\placed.txt",
                 ReadWhole(f.Path("real\\placed.txt"), kShareAll),
                 "placed by handle\n");
    faults.Expect(!Exists(f.Path("another\\placed.txt")),
                  "placed where via now leads");
    faults.Expect(!Exists(f.Path("real\\placing.tmp")), "the old name stayed");
    report.Result("rename: to the final path had when the file was made, "
                  "after the link on its way (and to the current directory) "
                  "was re-pointed: in real",
                  faults);
  }
  SetCurrentDirectoryA(before.c_str());
  {
    // The folder the file lies in renamed away while the file is open, and
    // a link to another folder put at its name (from the Unix side).
    // Windows refuses to rename a folder that holds an open file
    // (documented); Wine lets it be done. Wine 8 and 10 then still give the old
    // final path, and its rename looks the file up by that old path and
    // fails with 2. Whatever the answer, the file found through the link
    // is not replaced.
    Faults faults;
    faults.Expect(WriteWhole(f.Path("elsewhere\\swapped.txt"), "elsewhere's\n"),
                  "cannot write elsewhere\\swapped.txt");
    LayerHandle file(os);
    faults.Equal("create",
                 os.CreateNewFile(f.Path("stay\\swapped.tmp").c_str(), 0, false,
                                  file.Ref()),
                 0);
    std::string made = FinalPathOfHandle(os, file.Get(), faults);
    faults.Equal("write", Write(os, file.Get(), "swapped by handle\n"), 0);
    faults.Expect(AskRunSh(f, "swap"), "run.sh did not swap stay");
    std::string swapped = FinalPathOfHandle(os, file.Get(), faults);
    const std::string path =
        made.substr(0, made.rfind('\\') + 1) + "swapped.txt";
    WinError error = os.RenameHandle(file.Get(), path.c_str(), true);
    file.Close();
    faults.Equal("elsewhere\\swapped.txt",
                 ReadWhole(f.Path("elsewhere\\swapped.txt"), kShareAll),
                 "elsewhere's\n");
    report.Result("rename: to the old final path after the file's folder was "
                  "renamed away and a link put there: final path then " +
                      Printable(swapped) + ", the rename " +
                      std::to_string(error) +
                      "; the file through the link not replaced",
                  faults);
  }
}

void DeleteChecks(Platform& os, Report& report, const Fixture& f) {
  const std::string path = f.Scratch("deleted.txt");
  struct Case {
    const char* label;
    bool made; // by CreateNewFile (else an existing file, by name itself)
  };
  const Case cases[] = {{"a file opened as the name itself", false},
                        {"a new file through its own handle", true}};
  for (const Case& c : cases) {
    Faults faults;
    Remove(path);
    if (!c.made)
      faults.Expect(WriteWhole(path, "doomed"), "cannot write " + path);

    LayerHandle file(os);
    faults.Equal("open",
                 c.made ? os.CreateNewFile(path.c_str(), 0, false, file.Ref())
                        : os.OpenNameItself(path.c_str(), file.Ref()),
                 0);
    faults.Equal("error", os.DeleteByHandle(file.Get()), 0);
    file.Close();
    faults.Expect(!Exists(path), "still there once closed");
    report.Result("delete by handle: " + std::string(c.label) +
                      ", gone once closed",
                  faults);
  }
  {
    // The removal clears the read-only bit first through the same handle,
    // which the name itself opens with FILE_WRITE_ATTRIBUTES for that.
    // Windows opens a read-only file so. Wine 8 and 10, as an ordinary user,
    // open its Unix file for writing then, and refuses with 5: the file stays.
    Faults faults;
    Remove(path);
    faults.Expect(
        WriteWhole(path, "doomed") &&
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE,
        "cannot make a read-only " + path);
    LayerHandle file(os);
    WinError open = os.OpenNameItself(path.c_str(), file.Ref());
    std::string seen;
    if (open == 0) {
      faults.Equal("error", os.DeleteByHandle(file.Get()), 0);
      file.Close();
      faults.Expect(!Exists(path), "still there once closed");
      seen = "gone once closed";
    } else {
      faults.Equal("open's error", open, platform::kErrorAccessDenied);
      faults.Equal("the file", ReadWhole(path, kShareAll), "doomed");
      seen = "the name itself refused with 5, the file kept (Wine)";
    }
    report.Result("delete by handle: a read-only file: " + seen, faults);
  }
  {
    // Windows removes the link itself and keeps the target. Wine 8 and 10
    // opened the target (see "name itself"), and removes that: the link stays,
    // dangling. A caller judges the handle before any removal.
    Faults faults;
    faults.Expect(WriteWhole(f.Path("victim.txt"), "victim\n"),
                  "cannot write victim.txt");
    LayerHandle file(os);
    faults.Equal("open",
                 os.OpenNameItself(f.Path("to-victim").c_str(), file.Ref()), 0);
    faults.Equal("error", os.DeleteByHandle(file.Get()), 0);
    file.Close();
    bool target = Exists(f.Path("victim.txt"));
    // The link gone, or left dangling (which Wine shows as nothing): run.sh
    // tells the two apart from the Unix side.
    faults.Expect(!Exists(f.Path("to-victim")),
                  "the link still leads somewhere");
    std::string seen = target ? "the target kept (Windows' way)"
                              : "the target removed (Wine's way)";
    report.Result("delete by handle: a link opened as the name itself: " + seen,
                  faults);
  }
  Remove(path);
}

void FreeSpaceChecks(Platform& os, Report& report, const Fixture& f) {
  {
    Faults faults;
    std::uint64_t available = 0;
    faults.Equal("error", os.FreeSpaceAt((f.folder + "\\").c_str(), available),
                 0);
    faults.Expect(available > 0, "nothing free");
    report.Result("free space: the scratch folder's drive, " +
                      std::to_string(available >> 20) + " MiB",
                  faults);
  }
  {
    Faults faults;
    std::uint64_t available = 1234;
    WinError error = os.FreeSpaceAt((f.Path("none") + "\\").c_str(), available);
    // Wine 8 and 10 answered 2 for a missing folder, 123 for a file in its
    // place.
    faults.Expect(error != 0, "no error");
    faults.Equal("available", available, 0);
    report.Result("free space: a missing folder gives an error (" +
                      std::to_string(error) + ") and 0",
                  faults);
  }
  // run.sh's 1 MiB tmpfs as Q:, with what statvfs tells this user is free.
  char value[64] = {};
  DWORD got = GetEnvironmentVariableA("QLI_SMALL_FREE", value, sizeof value);
  char why[512] = {};
  GetEnvironmentVariableA("QLI_SMALL_DRIVE_ERROR", why, sizeof why);
  Faults faults;
  faults.Expect(got > 0 && got < sizeof value,
                std::string("no small drive: ") + why);
  if (faults.Empty()) {
    const std::uint64_t statvfs = std::strtoull(value, nullptr, 10);
    std::uint64_t available = 0;
    faults.Equal("error", os.FreeSpaceAt("Q:\\", available), 0);
    faults.Equal("free against statvfs", available, statvfs);
    const std::string path = "Q:\\fill.bin";
    Remove(path);
    {
      LayerHandle file(os);
      faults.Equal("create",
                   os.CreateNewFile(path.c_str(), 0, false, file.Ref()), 0);
      faults.Equal("64 KiB written", Write(os, file.Get(), Pattern(65536)), 0);
      faults.Equal("flush", os.FlushHandle(file.Get()), 0);
      std::uint64_t after = 0;
      faults.Equal("error after", os.FreeSpaceAt("Q:\\", after), 0);
      faults.Equal("taken by 64 KiB", available - after, 65536);
      // More than the drive holds: the write fails as a full disk.
      faults.Equal("2 MiB more", Write(os, file.Get(), Pattern(2 << 20)),
                   platform::kErrorDiskFull);
    }
    Remove(path);
  }
  report.Result("free space: a 1 MiB drive as statvfs tells, 64 KiB less "
                "once written; a write past it gives 112",
                faults);
}

void TempFolderChecks(Platform& os, Report& report) {
  std::uint32_t length = 0;
  std::string path;
  {
    Faults faults;
    GuardedBuffer buffer(platform::kPathBuffer);
    length = os.TempFolderPath(buffer.Chars(), buffer.Size());
    buffer.CheckGuards(faults);
    faults.Expect(length > 3 && length < buffer.Size(),
                  "length " + std::to_string(length));
    if (faults.Empty()) {
      path = buffer.Text(length);
      faults.Expect(buffer.Bytes()[length] == '\0', "no NUL after it");
      faults.Expect(path.back() == '\\',
                    "\"" + Printable(path) + "\" does not end in a backslash");
      DWORD attributes = GetFileAttributesA(path.c_str());
      faults.Expect(attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    "not an existing folder");
    }
    report.Result("temporary folder: " + Printable(path) +
                      ", ending in a backslash",
                  faults);
  }
  // The size needed, NUL counted, to every buffer short of it; the length
  // itself to the exact fit.
  struct Told {
    const char* label;
    std::uint32_t size;
    std::uint32_t want;
  };
  const Told sizes[] = {{"exact fit", length + 1, length},
                        {"1 byte short", length, length + 1},
                        {"1 byte", 1, length + 1},
                        {"no buffer", 0, length + 1}};
  for (const Told& told : sizes) {
    Faults faults;
    GuardedBuffer buffer(told.size);
    faults.Equal(
        "answer",
        os.TempFolderPath(told.size != 0 ? buffer.Chars() : nullptr, told.size),
        told.want);
    buffer.CheckGuards(faults);
    if (told.want == length)
      faults.Equal("text", buffer.Text(length + 1), path + '\0');
    report.Result("temporary folder: " + std::string(told.label) + " (" +
                      std::to_string(told.size) + " for " +
                      std::to_string(length) + ")",
                  faults);
  }
}

} // namespace

int HoldTemporary(Platform& os, const char* path) {
  Handle file = 0;
  if (os.CreateNewFile(path, 0, true, file) != 0)
    return 2;
  Sleep(60000);
  os.CloseHandleOf(file);
  return 0;
}

void HandleChecks(Platform& os, Report& report, const std::string& folder,
                  const std::string& handles, const std::string& program) {
  Fixture f{folder, handles};
  {
    Faults faults;
    faults.Expect(Exists(f.Path("plain.txt")) && Exists(f.Path("real")),
                  handles + " is missing: run.sh makes it");
    report.Result("handle fixtures there", faults);
  }
  CreateNewChecks(os, report, f);
  KilledTemporaryCheck(os, report, f, program);
  OpenToWriteChecks(os, report, f);
  NameItselfChecks(os, report, f);
  FactsChecks(os, report, f);
  ReadWriteChecks(os, report, f);
  RenameChecks(os, report, f);
  DeleteChecks(os, report, f);
  FreeSpaceChecks(os, report, f);
  TempFolderChecks(os, report);
}

} // namespace check
