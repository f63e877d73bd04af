// An in-memory Windows for the unit tests and the fuzzers. It states
// Windows' answers rather than simulating Windows: each file call gives the
// answer the test set for its exact arguments, the registry is a store read
// by RegQueryValueExA's documented rules, and every call is recorded in
// order. Output buffers are scribbled over first, as the real calls may use
// all of a buffer they are given, so a caller that reads past what was
// written, or passes a size larger than its buffer, shows.
#ifndef QLI_TESTS_FAKE_FAKEPLATFORM_H
#define QLI_TESTS_FAKE_FAKEPLATFORM_H

#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// Windows' numbers for what only the tests name.
constexpr platform::RegKey kLocalMachine = 0x80000002u;
constexpr std::int32_t kRegFileNotFound = 2;
constexpr std::int32_t kRegAccessDenied = 5;
constexpr std::int32_t kRegInvalidHandle = 6;
constexpr std::int32_t kRegInvalidParameter = 87;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;
constexpr std::uint32_t kRegMultiSz = 7;
constexpr std::uint32_t kKeyAllAccess = 0xF003Fu;
constexpr std::uint32_t kFileAttributeArchive = 0x20u;
constexpr int kIdOk = 1;

// The bytes of s with a terminating NUL, as REG_SZ data usually holds them.
std::vector<unsigned char> SzBytes(const std::string& s);
// The bytes of s exactly, no NUL added.
std::vector<unsigned char> RawBytes(const std::string& s);

struct RegValue {
  std::uint32_t type = platform::kRegSz;
  std::vector<unsigned char> data;
};

struct OpenCall {
  platform::RegKey parent = 0;
  std::string subkey;
  std::uint32_t access = 0;
  std::int32_t status = 0;
};

struct QueryCall {
  std::string name;
  bool withData = false;
  std::uint32_t bufferSize = 0; // *size on entry; 0 when size was null
  std::int32_t status = 0;
};

struct MessageBoxCall {
  std::string text;
  std::string caption;
  std::uint32_t style = 0;
  int openKeys = 0;          // registry keys open while it was shown
  std::size_t callsBefore = 0; // entries of Calls() made before it
};

class FakePlatform : public platform::Platform {
public:
  // --- Registry: keys by root and exact path, values by exact name ---------
  void AddKey(const std::string& path,
              platform::RegKey root = platform::kCurrentUser);
  void SetValue(const std::string& keyPath, const std::string& name,
                std::uint32_t type, std::vector<unsigned char> data,
                platform::RegKey root = platform::kCurrentUser);
  void SetString(const std::string& keyPath, const std::string& name,
                 const std::string& value,
                 platform::RegKey root = platform::kCurrentUser);
  void DeleteValue(const std::string& keyPath, const std::string& name,
                   platform::RegKey root = platform::kCurrentUser);
  // The rights the user holds on the key: an open asking for more is
  // refused with access denied.
  void RestrictKey(const std::string& keyPath, std::uint32_t allowed,
                   platform::RegKey root = platform::kCurrentUser);
  // Runs before every query that carries a data buffer, so a test can change
  // the value between the size query and the data query.
  std::function<void(FakePlatform&)> beforeDataQuery;
  // What a query without a data buffer reports as the size, instead of the
  // data's own.
  std::optional<std::uint32_t> reportedSize;
  // What a read refused for more data reports as the size needed, instead
  // of the data's own.
  std::optional<std::uint32_t> moreDataSize;

  const std::vector<OpenCall>& Opens() const { return opens_; }
  const std::vector<QueryCall>& Queries() const { return queries_; }
  int OpenKeyCount() const { return static_cast<int>(handles_.size()); }
  int Closes() const { return closes_; }
  int BadCloses() const { return badCloses_; }

  // --- Files and paths: answers by exact argument --------------------------
  // GetFileAttributesA's answers for a path, in turn, the last one for every
  // later call; kInvalidFileAttributes is not found (ERROR_FILE_NOT_FOUND),
  // and so is a path not here.
  std::map<std::string, std::vector<std::uint32_t>> attributes;
  // Runs before every call answered from errors below, with that call, so
  // that another process can act at the moment of the test's choosing (see
  // Make).
  std::function<void(FakePlatform&, const std::string&)> beforeCall;
  // Another process makes a name: it stands from now on with the attributes
  // (a link with kFileAttributeReparsePoint), whatever the looks said, and
  // the bytes contents or sizes state for it.
  void Make(const std::string& path, std::uint32_t made);
  // The errors of the calls that fail, written as Calls() records them
  // without the result, e.g. "copy D:\\a.txt > C:\\a.txt~new": given in turn,
  // the last one for every later call; kNoError in the list is a success
  // (for "attributes PATH", the answer of the map above). Every other call
  // succeeds.
  std::map<std::string, std::vector<platform::WinError>> errors;
  // GetFileAttributesExA's sizes for a path, in turn, the last one for every
  // later call; a path not here has kDefaultFileSize. Its attributes are
  // always the archive bit; an error comes from errors ("size PATH").
  static constexpr std::uint64_t kDefaultFileSize = 1000;
  std::map<std::string, std::vector<std::uint64_t>> sizes;
  // MultiByteToWideChar(CP_ACP): with no lead bytes set, the code page is
  // UTF-8 (bytes that are not UTF-8 do not convert); with lead bytes set
  // (UseShiftJis), a double-byte one, where a lead byte and the byte after it
  // make one unit (lead * 256 + trail, not a real mapping) and any other
  // byte one unit of its own value. A text in wideForms converts to that
  // form instead; one in notWide does not convert.
  std::map<std::string, std::u16string> wideForms;
  std::set<std::string> notWide;
  // CompareStringOrdinal ignoring case upper-cases ASCII, Latin-1, Greek
  // and Cyrillic letters here; a test needing more states it in
  // sameIgnoringCase (pairs of UTF-16 texts, either order).
  std::set<std::pair<std::u16string, std::u16string>> sameIgnoringCase;
  // How many comparisons reached CompareStringOrdinal.
  int wideComparisons = 0;
  // GetFullPathNameA's full path for a path; a path not here is its own.
  std::map<std::string, std::string> fullPaths;
  // When set, the return value of GetFullPathNameA or GetModuleFileNameA
  // in place of the one the path gives; nothing is written then.
  std::optional<std::uint32_t> fullPathResult;
  std::optional<std::uint32_t> moduleResult;

  // The one-run mutex: CreateMutexA's error (0: made), whether OpenMutexA
  // then succeeds, and WaitForSingleObject's answer.
  platform::WinError mutexCreateError = platform::kNoError;
  bool mutexOpens = true;
  std::uint32_t waitAnswer = platform::kWaitObject0;

  // WaitForSingleObject(handle, 0)'s answer for the mutex.
  std::uint32_t pollAnswer = platform::kWaitObject0;

  // The process's token (a standard user's unless set), or the error of
  // asking for it; the elevated start's error and the process handle it
  // gives (0: none); what the started run does while it is waited for (it
  // may write its shared word, as the real one does when it ends).
  std::uint32_t elevationType = platform::kTokenElevationTypeDefault;
  platform::WinError elevationError = platform::kNoError;
  platform::WinError startError = platform::kNoError;
  platform::Handle startedProcess = 0x9cu;
  std::function<void(FakePlatform&)> childRun;
  // RtlGenRandom: whether it works; its bytes are 0x00, 0x01, ... in turn.
  bool randomWorks = true;
  // The shared words by name; CreateFileMappingA's error for a new one.
  std::map<std::string, std::uint32_t> sharedWords;
  platform::WinError sharedCreateError = platform::kNoError;
  // Whether a window can be made, and a box of another run found.
  bool windowWorks = true;
  bool dialogFound = false;

  // Where a path really leads: an open to query it, its final path as
  // GetFinalPathNameByHandleA gives it, its number of names. A path not
  // here opens and is its own full path (fullPaths, or else the path with
  // "/" read as "\" and "." and ".." resolved), "\\?\" before it and its
  // trailing delimiter dropped (a root's kept), with one name.
  // Every handle (held, queried, made, opened to write or as the name
  // itself) answers by the path it was opened by, or renamed to.
  struct Final {
    platform::WinError openError = platform::kNoError;
    std::string path;                      // empty: the path's own
    platform::WinError error = platform::kNoError; // of the final-path call
    std::uint32_t links = 1;
    // The answers after the first (path), in turn over every call for this
    // path, the last one for every later call: a folder re-pointed while
    // the run goes on.
    std::vector<std::string> later;
  };
  std::map<std::string, Final> finals;
  // Runs before every final-path call with the path the handle stands for,
  // so a test can re-point a folder at the moment of its choosing.
  std::function<void(FakePlatform&, const std::string&)> beforeFinalPath;
  // Every final path told, with the handle and the index in Calls() of the
  // call that told it.
  struct Told {
    std::size_t call = 0;
    platform::Handle file = 0;
    std::string path;
  };
  const std::vector<Told>& FinalsTold() const { return told_; }
  // Vista and Server 2008: every answer of GetFinalPathNameByHandleA counts
  // the NUL.
  bool finalCountsNul = false;
  // The system's folders (SystemFolder); one not here has none.
  std::map<platform::Platform::Folder, std::string> systemFolders = {
      {platform::Platform::Folder::Windows, "C:\\Windows"},
      {platform::Platform::Folder::SystemWindows, "C:\\Windows"},
      {platform::Platform::Folder::ProgramFiles, "C:\\Program Files"},
      {platform::Platform::Folder::CommonFiles,
       "C:\\Program Files\\Common Files"},
      {platform::Platform::Folder::ProgramData, "C:\\ProgramData"},
      {platform::Platform::Folder::CommonStartup,
       "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
  };

  // --- Files by handle ----------------------------------------------------
  // A file's bytes: those stated here, or else as many as its first answer
  // in sizes (kDefaultFileSize when none), byte i being (i + the sum of the
  // path's bytes) % 251, so that two files' bytes differ. The bytes are kept
  // per path from the first open on: writes through any handle change them,
  // a copy or a rename carries them, a removal ends them.
  std::map<std::string, std::vector<unsigned char>> contents;
  // Reads (or writes) of a path that fail once its handle's position
  // reaches at: the pack's disk gone part-way, a disk full.
  struct FailAt {
    std::uint64_t at = 0;
    platform::WinError error = platform::kErrorGenFailure;
  };
  std::map<std::string, FailAt> readFails;
  std::map<std::string, FailAt> writeFails;
  // GetFileInformationByHandle's answers for a path, in turn, the last one
  // for every later call; a field left empty is the file's own: its
  // attributes now (AttributesOf), the links of finals, the size of its
  // bytes.
  struct Facts {
    std::optional<std::uint32_t> attributes;
    std::optional<std::uint32_t> links;
    std::optional<std::uint64_t> size;
  };
  std::map<std::string, std::vector<Facts>> facts;
  // GetDiskFreeSpaceExA's bytes available for every folder (its error by
  // "free-space FOLDER" in errors).
  std::uint64_t freeSpace = 1u << 30;
  // GetTempPathA's path; when tempFolderResult is set, its return value
  // instead, nothing written.
  std::string tempFolder = "C:\\Users\\Ann\\AppData\\Local\\Temp\\";
  std::optional<std::uint32_t> tempFolderResult;

  // The bytes a path holds now (see contents); empty once this run removed
  // it (whatever the looks say).
  std::vector<unsigned char> Bytes(const std::string& path);
  // The bytes written through handles opened by path, in order, however
  // the path was renamed after.
  std::vector<unsigned char> WrittenTo(const std::string& path) const;
  // The handles opened by the file calls and not closed yet.
  std::vector<std::string> OpenHandles() const;
  // Whether something stands under the name (see "create-new" below), and
  // every name that does, of those stated or touched.
  bool Stands(const std::string& path) const;
  std::vector<std::string> Names() const;
  // The attributes the name has now: as this run made (with the archive
  // bit) or set them, or as its last look found them (its first stated
  // answer when no look was made), the archive bit otherwise.
  std::uint32_t AttributesOf(const std::string& path) const;

  // The process's current directory, where a rename to a path with no root
  // takes the file.
  std::string currentDirectory = "C:\\Users\\Ann\\";

  std::string commandLine = "langinst.exe";
  std::string moduleFileName = "D:\\Pack\\langinst.exe";
  std::uintptr_t moduleBase = 0x00400000u;
  std::array<bool, 256> leadBytes{};
  // Shift-JIS (code page 932): 0x81-0x9F and 0xE0-0xFC.
  void UseShiftJis();

  // Every file, path, mutex and key-opening call, in order, one line each:
  //   "open-key Software\\Omvek\\Quillfen 0x20019: 0"
  //   "module-name 781: 20"
  //   "full-path D:\\Pack\\langinst.exe: 20"
  //   "attributes C:\\a.txt~new: error 2"
  //   "attributes C:\\a.txt: 0x20"
  //   "set-attributes C:\\a.txt~new 0x80: ok"
  //   "delete C:\\a.txt~new: ok"
  //   "copy D:\\a.txt > C:\\a.txt~new: ok"
  //   "flush C:\\a.txt~new 0x7: ok"
  //   "size C:\\a.txt~new: 0x20 1000" (or "error 2")
  //   "move C:\\a.txt~new > C:\\a.txt 0x9: error 5"
  //   "pause 100"
  //   "mutex-create Local\\X: 0x7c" (the handle, or "error 5")
  //   "mutex-open Local\\X: 0x7c" (or "failed")
  //   "wait 0x7c: 0x0", "release 0x7c", "close 0x7c"
  //   "poll 0x7c: 0x102"
  //   "elevation-type: 3" (or "error 87")
  //   "probe C:\\App\\LNGPROBE.TMP: error 5"
  //   "open-for-writing C:\\App\\QUILLFEN.LNG: error 5"
  //   "hold D:\\Pack\\langinst.exe: 0x5c" (or "error 5")
  //   "shared-create Local\\X: 0x4c", "shared-read 0x4c: 0x514c0003",
  //   "shared-write Local\\X 0x514c0003: ok"
  //   "window Quillfen Language Installer: 0x2c", "destroy-window 0x2c"
  //   "raise-dialog Quillfen Language Installer: found" (or "none")
  //   "start-elevated FILE PARAMETERS owner 0x2c: 0x9c" (or "error 1223")
  //   "query C:\\App\\a.txt: 0x3000" (or "error 2"), "final-path 0x3000
  //   781: 22" (the size given and the answer), "links 0x3000: 1"
  // and the files by handle, whose handles are numbered by kind (the first
  // hold 0x5c, the program's own file, later ones from 0x4000; made from
  // 0x5000; to write from 0x6000; the name itself from 0x7000), each call
  // answering kErrorAccessDenied where the handle's access does not allow
  // it and error 6 for a handle not open:
  //   "create-new C:\\App\\a.txt~new 0x2: 0x5000" (the attributes given;
  //   " temporary" after them for a file removed on close; or "error 80",
  //   which is the answer wherever the name stands: the last look found
  //   it, a link too, and no removal of this run's came after, or this run
  //   made it)
  //   "open-to-write C:\\App\\a.txt: 0x6000"
  //   "open-itself C:\\App\\a.txt~new: 0x7000" (or "error 2" where the
  //   name does not stand)
  //   "facts 0x7000: 0x420 1 1000" (attributes, links, size)
  //   "read 0x4000 65536: 1000" (the size asked and the bytes read)
  //   "write 0x5000 1000: ok", "rewind 0x5000: ok", "end-file 0x5000: ok",
  //   "flush-handle 0x5000: ok"
  //   "rename 0x5000 \\\\?\\C:\\App\\a.txt replace: ok" (the path given: a
  //   final path is the path finals answers it for, else the path after
  //   "\\\\?\\"; a path with no root lies in currentDirectory, as Windows
  //   takes it)
  //   "delete-handle 0x7000: ok" (the name goes when the handle closes;
  //   a link is removed as itself; a read-only one made writable first)
  //   "free-space C:\\App\\: 1073741824"
  //   "temp-folder 781: 34" (the size given and the answer)
  // The names the file calls see: a look tells what stands (a refused
  // look, error 5 say, finds the name still there); DeleteFileA ends a name
  // (a link itself, never its target; a read-only file it refuses, error 5),
  // unless a later look tells otherwise where the test says so; a
  // successful CopyFileA or MoveFileExA makes its destination; CopyFileA
  // with fail-if-exists answers error 80 wherever the name stands, as
  // CREATE_NEW does; SetFileAttributesA changes what the facts and the next
  // removal see.
  const std::vector<std::string>& Calls() const { return calls_; }
  // The calls of one kind, by the word they start with.
  std::vector<std::string> CallsOf(const std::string& kind) const;
  const std::vector<MessageBoxCall>& Boxes() const { return boxes_; }

  // --- platform::Platform -------------------------------------------------
  std::int32_t OpenRegKey(platform::RegKey parent, const char* subkey,
                          std::uint32_t access,
                          platform::RegKey& key) override;
  std::int32_t QueryRegValue(platform::RegKey key, const char* name,
                             std::uint32_t* type, unsigned char* data,
                             std::uint32_t* size) override;
  std::int32_t CloseRegKey(platform::RegKey key) override;
  platform::WinError FileAttributes(const char* path,
                                    std::uint32_t& attributes) override;
  platform::WinError SetFileAttributesTo(const char* path,
                                         std::uint32_t attributes) override;
  platform::WinError DeleteFileAt(const char* path) override;
  platform::WinError FlushFileAt(const char* path,
                                 std::uint32_t share) override;
  platform::WinError FileAttributesAndSize(const char* path,
                                          std::uint32_t& attributes,
                                          std::uint64_t& size) override;
  bool WideOf(const std::string& text, std::u16string& wide) override;
  bool SameWideIgnoringCase(const char16_t* a, std::size_t aLength,
                            const char16_t* b, std::size_t bLength) override;
  std::string RawCommandLine() override;
  std::uint32_t OwnModuleFileName(char* buffer, std::uint32_t size) override;
  std::uint32_t FullPathOf(const char* path, std::uint32_t size,
                           char* buffer) override;
  bool IsLeadByte(unsigned char byte) override;
  platform::WinError CopyFileTo(const char* source, const char* destination,
                                bool failIfExists) override;
  platform::WinError MoveFileTo(const char* source, const char* destination,
                                std::uint32_t flags) override;
  void Pause(std::uint32_t milliseconds) override;
  platform::Handle CreateNamedMutex(const char* name,
                                    platform::WinError& error) override;
  platform::Handle OpenNamedMutex(const char* name) override;
  std::uint32_t WaitForObject(platform::Handle handle) override;
  std::uint32_t PollObject(platform::Handle handle) override;
  void ReleaseMutexOf(platform::Handle handle) override;
  void CloseHandleOf(platform::Handle handle) override;
  platform::WinError ElevationType(std::uint32_t& type) override;
  platform::WinError ProbeNewFile(const char* path) override;
  platform::WinError OpenForWriting(const char* path) override;
  platform::WinError StartElevated(const char* file, const char* parameters,
                                   platform::Handle owner,
                                   platform::Handle& process) override;
  platform::WinError OpenToHold(const char* path,
                                platform::Handle& file) override;
  platform::WinError OpenToQuery(const char* path,
                                 platform::Handle& file) override;
  std::uint32_t FinalPathOfHandle(platform::Handle file, char* buffer,
                                  std::uint32_t size,
                                  platform::WinError& error) override;
  platform::WinError LinkCountOf(platform::Handle file,
                                 std::uint32_t& links) override;
  platform::WinError CreateNewFile(const char* path, std::uint32_t attributes,
                                   bool temporary,
                                   platform::Handle& file) override;
  platform::WinError OpenToWrite(const char* path,
                                 platform::Handle& file) override;
  platform::WinError OpenNameItself(const char* path,
                                    platform::Handle& file) override;
  platform::WinError FactsOfHandle(platform::Handle file,
                                   FileFacts& facts) override;
  platform::WinError ReadFrom(platform::Handle file, unsigned char* buffer,
                              std::uint32_t size,
                              std::uint32_t& read) override;
  platform::WinError WriteTo(platform::Handle file, const unsigned char* data,
                             std::uint32_t size) override;
  platform::WinError Rewind(platform::Handle file) override;
  platform::WinError EndFileHere(platform::Handle file) override;
  platform::WinError FlushHandle(platform::Handle file) override;
  platform::WinError RenameHandle(platform::Handle file, const char* target,
                                  bool replace) override;
  platform::WinError DeleteByHandle(platform::Handle file) override;
  platform::WinError FreeSpaceAt(const char* folder,
                                 std::uint64_t& available) override;
  std::uint32_t TempFolderPath(char* buffer, std::uint32_t size) override;
  bool SystemFolder(Folder folder, std::string& path) override;
  bool RandomBytes(unsigned char* buffer, std::uint32_t size) override;
  platform::WinError CreateSharedWord(const char* name,
                                      platform::Handle& mapping) override;
  platform::WinError ReadSharedWord(platform::Handle mapping,
                                    std::uint32_t& value) override;
  platform::WinError WriteSharedWord(const char* name,
                                     std::uint32_t value) override;
  platform::Handle MakeForegroundWindow(const char* caption) override;
  void DestroyWindowOf(platform::Handle window) override;
  bool RaiseDialog(const char* caption) override;
  int ShowMessageBox(const char* text, const char* caption,
                     std::uint32_t style) override;
  std::uintptr_t ModuleBase() override;

private:
  struct Key {
    std::uint32_t allowed = kKeyAllAccess;
    std::map<std::string, RegValue> values;
  };
  using KeyId = std::pair<platform::RegKey, std::string>; // root, path

  // The error stated for call, taken from its turn.
  platform::WinError ErrorOf(const std::string& call);
  // The answer stated for call, recorded.
  platform::WinError Answer(const std::string& call);

  std::map<KeyId, Key> keys_;
  std::map<platform::RegKey, KeyId> handles_;
  platform::RegKey nextHandle_ = 0x1000u;
  std::vector<OpenCall> opens_;
  std::vector<QueryCall> queries_;
  int closes_ = 0;
  int badCloses_ = 0;
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t> turns_;
  platform::Handle nextMutex_ = 0x7cu;
  // An open file handle: the path it stands for, what it may do, where it
  // reads and writes, and whether the name goes when it closes.
  struct OpenFile {
    std::string path;
    std::string openedBy;
    bool read = false;
    bool write = false;
    bool remove = false; // DELETE access
    std::uint64_t position = 0;
    bool deleteOnClose = false;
  };
  // The handle's entry, or null; the call refused is recorded then.
  OpenFile* Opened(platform::Handle file);
  platform::Handle OpenAs(const std::string& path, OpenFile open,
                          platform::Handle& next);
  // The file's bytes, made from contents or sizes on first use.
  std::vector<unsigned char>& Data(const std::string& path);
  // The final-path answer for path, taken from its turn.
  std::string FinalAnswer(const std::string& path);
  // The answer of a call by handle: its stated error, else error 6 for a
  // handle not open, or refused where allowed is false.
  platform::WinError HandleAnswer(const std::string& call,
                                  const OpenFile* open, bool allowed);
  std::uint64_t StatedSize(const std::string& path) const;
  bool Makeable(const std::string& path) const;
  // The path a rename's target names.
  std::string PathNamed(const std::string& target) const;

  void Remove(const std::string& path);
  void Carry(const std::string& from, const std::string& to);

  // Open handles by number, and the next number of each kind.
  std::map<platform::Handle, OpenFile> open_;
  platform::Handle nextQuery_ = 0x3000u;
  platform::Handle nextHold_ = 0x5cu;
  platform::Handle nextMade_ = 0x5000u;
  platform::Handle nextWrite_ = 0x6000u;
  platform::Handle nextItself_ = 0x7000u;
  // What the run itself did to a name since its last look: true made,
  // false removed.
  std::map<std::string, bool> standing_;
  std::map<std::string, std::uint32_t> looked_; // the last look's answer
  std::map<std::string, std::uint32_t> made_;   // attributes of files made
  std::set<std::string> pendingDelete_;
  std::set<std::string> removed_; // by this run, and not made again
  std::vector<Told> told_;
  std::map<std::string, std::vector<unsigned char>> data_;
  std::map<std::string, std::vector<unsigned char>> written_;
  // The shared words by their handles.
  std::map<platform::Handle, std::string> shared_;
  unsigned char nextRandom_ = 0;
  std::vector<MessageBoxCall> boxes_;
};

// Installs os as the platform for as long as it lives.
class Installed {
public:
  explicit Installed(platform::Platform& os) { platform::InstallPlatform(&os); }
  ~Installed() { platform::InstallPlatform(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

} // namespace fake

#endif
