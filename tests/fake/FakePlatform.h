// An in-memory Windows for the host tests: a registry, a file system, a
// command line, the own module's path and a code page, with the return
// conventions of the Windows calls they stand for. Every box shown and every
// file call made is recorded in order; any file call can be made to fail.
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
#include <vector>

namespace fake {

constexpr platform::RegKey kLocalMachine = 0x80000002u;
constexpr std::int32_t kRegInvalidHandle = 6;
constexpr std::int32_t kRegInvalidParameter = 87;
constexpr std::uint32_t kFileAttributeReadOnly = 0x1u;
constexpr std::uint32_t kFileAttributeArchive = 0x20u;
constexpr int kIdOk = 1;

// "a"-"z" to "A"-"Z": how registry names are matched. File names are matched
// the same way, except that the second byte of a double-byte character is
// left as it is.
std::string FoldCase(const std::string& text);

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

struct CopyCall {
  std::string source;
  std::string destination;
  bool failIfExists = false;
  bool result = false;
  int openKeys = 0; // registry keys open while it ran
  int sequence = 0; // place among all copies and boxes, from 0
};

struct MessageBoxCall {
  std::string text;
  std::string caption;
  std::uint32_t style = 0;
  int openKeys = 0;
  int sequence = 0;
};

struct FakeFile {
  std::string path; // as created, case kept
  std::uint32_t attributes = kFileAttributeArchive;
  std::string content;
};

class FakePlatform : public platform::Platform {
public:
  FakePlatform();

  // --- Registry -----------------------------------------------------------
  // Creates the key (and its parents) under root; path without a leading
  // backslash, e.g. "Software\\Omvek\\Quillfen".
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
  // The key opens only for access masks within allowed: the user's rights.
  void RestrictKey(const std::string& keyPath, std::uint32_t allowed,
                   platform::RegKey root = platform::kCurrentUser);
  // Runs before every query that carries a data buffer, so a test can change
  // the value between the size query and the data query.
  std::function<void(FakePlatform&)> beforeDataQuery;
  // What a query without a data buffer reports as the size, instead of the
  // data's own: Windows may count a string's UTF-16 bytes there, short of
  // its UTF-8 form.
  std::optional<std::uint32_t> reportedSize;
  // Fill the part of a data buffer beyond the data with this byte, as the
  // real call may use the whole buffer it is given; nullopt leaves it alone.
  std::optional<unsigned char> scribble = static_cast<unsigned char>('#');

  const std::vector<OpenCall>& Opens() const { return opens_; }
  const std::vector<QueryCall>& Queries() const { return queries_; }
  int OpenKeyCount() const { return static_cast<int>(handles_.size()); }
  int Closes() const { return closes_; }
  int BadCloses() const { return badCloses_; }

  // --- Files --------------------------------------------------------------
  // A file, its folders created with it; paths are full, e.g. "C:\\x\\a.txt".
  void AddFile(const std::string& path,
               std::uint32_t attributes = kFileAttributeArchive,
               const std::string& content = std::string());
  void AddDirectory(const std::string& path);
  void RemoveFile(const std::string& path);
  // The file at path (resolved as the system would), or null.
  const FakeFile* File(const std::string& path) const;
  bool DirectoryExists(const std::string& path) const;
  // Every file kept, by full path as created.
  std::vector<std::string> FilePaths() const;
  // Folder that relative paths resolve against, with its trailing backslash.
  std::string currentDirectory = "E:\\Work\\";

  // Every file call, in order, one line each, e.g.
  //   "attributes C:\\a.txt~new: none"
  //   "set-attributes C:\\a.txt~new 0x80: ok"
  //   "delete C:\\a.txt~new: ok"
  //   "copy D:\\a.txt > C:\\a.txt~new: ok"
  //   "move C:\\a.txt~new > C:\\a.txt 0x1: failed"
  const std::vector<std::string>& FileCalls() const { return fileCalls_; }
  // Calls that fail, by their first word ("copy", "move", "delete",
  // "set-attributes"), as the system fails them: nothing changed.
  std::set<std::string> failing;
  // A copy that fails leaves what it had written, the source's first half,
  // as a full disk does.
  bool failedCopyLeavesPart = false;

  // --- Process ------------------------------------------------------------
  std::string commandLine = "langinst.exe";
  std::string moduleFileName = "D:\\Pack\\langinst.exe";
  // When set, the module-name and full-path calls return these values
  // instead of doing their work, writing nothing.
  std::optional<std::uint32_t> forcedModuleResult;
  std::optional<std::uint32_t> forcedExpandResult;
  std::array<bool, 256> leadBytes{};
  // Shift-JIS (code page 932): 0x81-0x9F and 0xE0-0xFC.
  void UseShiftJis();
  std::uintptr_t moduleBase = 0x00400000u;
  const std::vector<std::string>& Expansions() const { return expansions_; }

  // --- Copies and boxes ---------------------------------------------------
  const std::vector<CopyCall>& Copies() const { return copies_; }
  const std::vector<MessageBoxCall>& Boxes() const { return boxes_; }

  // The full path the system would make of path, dot segments removed; empty
  // when the path is invalid (a ':' past the drive letter).
  std::string Resolve(const std::string& path) const;

  // --- platform::Platform -------------------------------------------------
  // File calls fail on invalid names (wildcards among them) and on full paths
  // of MAX_PATH bytes or more. A rename keeps to one drive, never replaces a
  // folder or a read-only file, and replaces a file only when flags say so.
  std::int32_t OpenRegKey(platform::RegKey parent, const char* subkey,
                          std::uint32_t access,
                          platform::RegKey& key) override;
  std::int32_t QueryRegValue(platform::RegKey key, const char* name,
                             std::uint32_t* type, unsigned char* data,
                             std::uint32_t* size) override;
  std::int32_t CloseRegKey(platform::RegKey key) override;
  std::uint32_t FileAttributes(const char* path) override;
  bool SetFileAttributesTo(const char* path,
                           std::uint32_t attributes) override;
  bool DeleteFileAt(const char* path) override;
  std::string RawCommandLine() override;
  std::uint32_t OwnModuleFileName(char* buffer, std::uint32_t size) override;
  std::uint32_t ExpandPath(const char* path, std::uint32_t size,
                           char* buffer) override;
  bool IsLeadByte(unsigned char byte) override;
  bool CopyFileTo(const char* source, const char* destination,
                  bool failIfExists) override;
  bool MoveFileTo(const char* source, const char* destination,
                  std::uint32_t flags) override;
  int ShowMessageBox(const char* text, const char* caption,
                     std::uint32_t style) override;
  std::uintptr_t ModuleBase() override;

private:
  struct Key {
    std::uint32_t allowed = platform::kKeyAllAccess;
    // Folded name -> (name as set, value).
    std::map<std::string, std::pair<std::string, RegValue>> values;
  };
  using KeyId = std::pair<platform::RegKey, std::string>; // root, folded path

  Key& KeyAt(platform::RegKey root, const std::string& path);
  // The key a predefined root or an open handle stands for.
  bool Resolve(platform::RegKey key, KeyId& id) const;
  const FakeFile* Lookup(const std::string& resolved) const;
  std::string FoldPath(const std::string& path) const;
  std::size_t LastSeparator(const std::string& path) const;
  bool EndsWithSeparator(const std::string& path) const;
  std::vector<std::string> Components(const std::string& path) const;
  bool ParentExists(const std::string& resolved) const;
  // The full path of a file call's argument; empty when the name is invalid.
  std::string Target(const char* path) const;
  bool Record(const std::string& call, bool result);

  std::map<KeyId, Key> keys_;
  std::map<platform::RegKey, KeyId> handles_;
  platform::RegKey nextHandle_ = 0x1000u;
  std::vector<OpenCall> opens_;
  std::vector<QueryCall> queries_;
  int closes_ = 0;
  int badCloses_ = 0;

  // Folded full path -> file or folder; folders have no trailing backslash.
  // Drive roots always exist.
  std::map<std::string, FakeFile> files_;
  std::vector<std::string> fileCalls_;
  std::vector<std::string> expansions_;

  int sequence_ = 0;
  std::vector<CopyCall> copies_;
  std::vector<MessageBoxCall> boxes_;
};

} // namespace fake

#endif
