#include "tests/fake/FakePlatform.h"

#include <cstring>

namespace fake {
namespace {

constexpr std::int32_t kRegBadPathname = 161;

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) {
  unsigned char b = Byte(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

std::string Hex(std::uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[value & 0xFu]);
    value >>= 4;
  } while (value != 0);
  return "0x" + hex;
}

} // namespace

std::string FoldCase(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    unsigned char b = Byte(c);
    if (b >= 'a' && b <= 'z')
      c = static_cast<char>(b - ('a' - 'A'));
  }
  return folded;
}

std::vector<unsigned char> SzBytes(const std::string& s) {
  std::vector<unsigned char> bytes = RawBytes(s);
  bytes.push_back(0);
  return bytes;
}

std::vector<unsigned char> RawBytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

FakePlatform::FakePlatform() = default;

// --- Registry ---------------------------------------------------------------

FakePlatform::Key& FakePlatform::KeyAt(platform::RegKey root,
                                       const std::string& path) {
  std::string folded = FoldCase(path);
  while (!folded.empty() && folded.back() == '\\')
    folded.pop_back();
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (folded[i] == '\\')
      keys_[KeyId(root, folded.substr(0, i))];
  return keys_[KeyId(root, folded)];
}

void FakePlatform::AddKey(const std::string& path, platform::RegKey root) {
  KeyAt(root, path);
}

void FakePlatform::SetValue(const std::string& keyPath, const std::string& name,
                            std::uint32_t type, std::vector<unsigned char> data,
                            platform::RegKey root) {
  RegValue value;
  value.type = type;
  value.data = std::move(data);
  KeyAt(root, keyPath).values[FoldCase(name)] = {name, std::move(value)};
}

void FakePlatform::SetString(const std::string& keyPath,
                             const std::string& name, const std::string& value,
                             platform::RegKey root) {
  SetValue(keyPath, name, platform::kRegSz, SzBytes(value), root);
}

void FakePlatform::DeleteValue(const std::string& keyPath,
                               const std::string& name,
                               platform::RegKey root) {
  KeyAt(root, keyPath).values.erase(FoldCase(name));
}

void FakePlatform::RestrictKey(const std::string& keyPath,
                               std::uint32_t allowed, platform::RegKey root) {
  KeyAt(root, keyPath).allowed = allowed;
}

bool FakePlatform::Resolve(platform::RegKey key, KeyId& id) const {
  if (key == platform::kCurrentUser || key == kLocalMachine) {
    id = KeyId(key, std::string());
    return true;
  }
  auto open = handles_.find(key);
  if (open == handles_.end())
    return false;
  id = open->second;
  return true;
}

std::int32_t FakePlatform::OpenRegKey(platform::RegKey parent,
                                      const char* subkey, std::uint32_t access,
                                      platform::RegKey& key) {
  OpenCall call;
  call.parent = parent;
  call.subkey = subkey != nullptr ? subkey : "";
  call.access = access;

  auto finish = [&](std::int32_t status) {
    call.status = status;
    opens_.push_back(call);
    return status;
  };
  key = 0;

  KeyId base;
  if (!Resolve(parent, base))
    return finish(kRegInvalidHandle);
  // The system takes subkey names relative to the parent only.
  if (!call.subkey.empty() && call.subkey[0] == '\\')
    return finish(kRegBadPathname);

  std::string path = FoldCase(call.subkey);
  while (!path.empty() && path.back() == '\\')
    path.pop_back();
  if (!base.second.empty() && !path.empty())
    path = base.second + "\\" + path;
  else if (path.empty())
    path = base.second;
  KeyId id(base.first, path);

  if (!path.empty()) {
    auto found = keys_.find(id);
    if (found == keys_.end())
      return finish(platform::kRegFileNotFound);
    if ((access & ~found->second.allowed) != 0)
      return finish(platform::kRegAccessDenied);
  }
  key = nextHandle_;
  nextHandle_ += 4;
  handles_[key] = id;
  return finish(platform::kRegSuccess);
}

std::int32_t FakePlatform::QueryRegValue(platform::RegKey key,
                                         const char* name, std::uint32_t* type,
                                         unsigned char* data,
                                         std::uint32_t* size) {
  QueryCall call;
  call.name = name != nullptr ? name : "";
  call.withData = data != nullptr;
  call.bufferSize = size != nullptr ? *size : 0;
  auto finish = [&](std::int32_t status) {
    call.status = status;
    queries_.push_back(call);
    return status;
  };

  if (data != nullptr && beforeDataQuery) {
    auto hook = beforeDataQuery; // it may replace itself
    hook(*this);
  }

  KeyId id;
  if (!Resolve(key, id))
    return finish(kRegInvalidHandle);
  auto found = keys_.find(id);
  if (found == keys_.end())
    return finish(platform::kRegFileNotFound);
  auto value = found->second.values.find(FoldCase(call.name));
  if (value == found->second.values.end())
    return finish(platform::kRegFileNotFound);
  if (data != nullptr && size == nullptr)
    return finish(kRegInvalidParameter);

  const RegValue& v = value->second.second;
  auto dataSize = static_cast<std::uint32_t>(v.data.size());
  if (type != nullptr)
    *type = v.type;
  if (data == nullptr) {
    if (size != nullptr)
      *size = reportedSize ? *reportedSize : dataSize;
    return finish(platform::kRegSuccess);
  }
  if (*size < dataSize) {
    *size = dataSize;
    return finish(platform::kRegMoreData);
  }
  if (dataSize != 0)
    std::memcpy(data, v.data.data(), dataSize);
  if (scribble)
    std::memset(data + dataSize, *scribble, *size - dataSize);
  *size = dataSize;
  return finish(platform::kRegSuccess);
}

std::int32_t FakePlatform::CloseRegKey(platform::RegKey key) {
  if (handles_.erase(key) == 0) {
    ++badCloses_;
    return kRegInvalidHandle;
  }
  ++closes_;
  return platform::kRegSuccess;
}

// --- Files ------------------------------------------------------------------

std::size_t FakePlatform::LastSeparator(const std::string& path) const {
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (leadBytes[Byte(path[i])]) {
      ++i;
      continue;
    }
    if (IsSeparator(path[i]))
      last = i;
  }
  return last;
}

bool FakePlatform::EndsWithSeparator(const std::string& path) const {
  return !path.empty() && LastSeparator(path) == path.size() - 1;
}

std::string FakePlatform::FoldPath(const std::string& path) const {
  std::string folded = path;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    unsigned char b = Byte(folded[i]);
    if (leadBytes[b]) {
      ++i;
      continue;
    }
    if (b >= 'a' && b <= 'z')
      folded[i] = static_cast<char>(b - ('a' - 'A'));
    else if (b == '/')
      folded[i] = '\\';
  }
  if (folded.size() > 3 && EndsWithSeparator(folded))
    folded.pop_back();
  return folded;
}

// The parts between separators, the second byte of a double-byte character
// never taken for one. Empty parts are dropped.
std::vector<std::string> FakePlatform::Components(
    const std::string& path) const {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (leadBytes[Byte(path[i])] && i + 1 < path.size()) {
      part += path[i];
      part += path[++i];
      continue;
    }
    if (IsSeparator(path[i])) {
      if (!part.empty())
        parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  if (!part.empty())
    parts.push_back(part);
  return parts;
}

std::string FakePlatform::Resolve(const std::string& path) const {
  if (path.empty())
    return std::string();
  std::string drive = currentDirectory.substr(0, 2);
  std::string rest;
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') {
    std::string given = path.substr(0, 2);
    rest = path.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // Drive-relative: the current folder if it is on that drive, else the
      // drive's root.
      if (FoldCase(given) == FoldCase(drive))
        rest = currentDirectory.substr(2) + rest;
      else
        rest = "\\" + rest;
    }
    drive = given;
  } else if (IsSeparator(path[0])) {
    rest = path;
  } else {
    rest = currentDirectory.substr(2) + path;
  }

  bool trailing = EndsWithSeparator(rest);
  std::vector<std::string> kept;
  for (const std::string& part : Components(rest)) {
    if (part == ".")
      continue;
    if (part == "..") {
      if (!kept.empty())
        kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string full = drive + "\\";
  for (std::size_t i = 0; i < kept.size(); ++i)
    full += (i == 0 ? "" : "\\") + kept[i];
  if (trailing && !kept.empty())
    full += "\\";
  return full;
}

namespace {

// A name the file system takes: no ':' past the drive, none of <>|"*? or
// control bytes. Trail bytes are not looked at.
bool ValidName(const std::string& full,
               const std::array<bool, 256>& leadBytes) {
  if (full.size() < 3 || full.size() >= platform::kMaxPath)
    return false;
  for (std::size_t i = 2; i < full.size(); ++i) {
    unsigned char b = Byte(full[i]);
    if (leadBytes[b]) {
      ++i;
      continue;
    }
    if (b < 0x20 || b == ':' || b == '<' || b == '>' || b == '|' || b == '"' ||
        b == '*' || b == '?')
      return false;
  }
  return true;
}

} // namespace

const FakeFile* FakePlatform::Lookup(const std::string& resolved) const {
  auto found = files_.find(FoldPath(resolved));
  return found == files_.end() ? nullptr : &found->second;
}

const FakeFile* FakePlatform::File(const std::string& path) const {
  return Lookup(Resolve(path));
}

bool FakePlatform::DirectoryExists(const std::string& path) const {
  std::string full = Resolve(path);
  if (full.size() == 3)
    return true;
  const FakeFile* entry = Lookup(full);
  return entry != nullptr &&
         (entry->attributes & platform::kFileAttributeDirectory) != 0;
}

bool FakePlatform::ParentExists(const std::string& resolved) const {
  std::vector<std::string> parts = Components(resolved.substr(2));
  if (parts.size() <= 1)
    return true;
  std::string parent = resolved.substr(0, 2);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    parent += "\\" + parts[i];
  return DirectoryExists(parent);
}

void FakePlatform::AddFile(const std::string& path, std::uint32_t attributes,
                           const std::string& content) {
  std::string full = Resolve(path);
  std::vector<std::string> parts = Components(full.substr(2));
  std::string folder = full.substr(0, 2);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += "\\" + parts[i];
    FakeFile& dir = files_[FoldPath(folder)];
    dir.path = folder;
    dir.attributes = platform::kFileAttributeDirectory;
  }
  FakeFile file;
  file.path = full;
  file.attributes = attributes;
  file.content = content;
  files_[FoldPath(full)] = file;
}

void FakePlatform::AddDirectory(const std::string& path) {
  AddFile(path, platform::kFileAttributeDirectory);
}

void FakePlatform::RemoveFile(const std::string& path) {
  files_.erase(FoldPath(Resolve(path)));
}

std::vector<std::string> FakePlatform::FilePaths() const {
  std::vector<std::string> paths;
  for (const auto& item : files_)
    if ((item.second.attributes & platform::kFileAttributeDirectory) == 0)
      paths.push_back(item.second.path);
  return paths;
}

std::string FakePlatform::Target(const char* path) const {
  std::string full = Resolve(path);
  if (!ValidName(full, leadBytes) || EndsWithSeparator(full))
    return std::string();
  return full;
}

bool FakePlatform::Record(const std::string& call, bool result) {
  fileCalls_.push_back(call + (result ? ": ok" : ": failed"));
  return result;
}

std::uint32_t FakePlatform::FileAttributes(const char* path) {
  std::string full = Resolve(path);
  std::uint32_t attributes = platform::kInvalidFileAttributes;
  const FakeFile* entry = ValidName(full, leadBytes) ? Lookup(full) : nullptr;
  if (full.size() == 3) // a drive's root
    attributes = platform::kFileAttributeDirectory;
  else if (entry != nullptr)
    attributes = entry->attributes;
  fileCalls_.push_back(
      std::string("attributes ") + path + ": " +
      (attributes == platform::kInvalidFileAttributes ? "none"
                                                      : Hex(attributes)));
  return attributes;
}

bool FakePlatform::SetFileAttributesTo(const char* path,
                                       std::uint32_t attributes) {
  std::string call =
      std::string("set-attributes ") + path + " " + Hex(attributes);
  std::string full = Target(path);
  auto found = files_.find(FoldPath(full));
  if (full.empty() || found == files_.end() || failing.count("set-attributes"))
    return Record(call, false);
  // NORMAL stands for no attribute at all; a folder stays one.
  std::uint32_t folder =
      found->second.attributes & platform::kFileAttributeDirectory;
  found->second.attributes = attributes | folder;
  return Record(call, true);
}

bool FakePlatform::DeleteFileAt(const char* path) {
  std::string call = std::string("delete ") + path;
  std::string full = Target(path);
  auto found = files_.find(FoldPath(full));
  if (full.empty() || found == files_.end() || failing.count("delete") ||
      (found->second.attributes &
       (platform::kFileAttributeDirectory | kFileAttributeReadOnly)) != 0)
    return Record(call, false);
  files_.erase(found);
  return Record(call, true);
}

// --- Process ----------------------------------------------------------------

std::string FakePlatform::RawCommandLine() { return commandLine; }

std::uint32_t FakePlatform::OwnModuleFileName(char* buffer,
                                              std::uint32_t size) {
  // The whole buffer may be used, so a size larger than the real buffer
  // shows under the sanitizers.
  std::memset(buffer, '#', size);
  std::uint32_t result = 0;
  if (size != 0) {
    auto length = static_cast<std::uint32_t>(moduleFileName.size());
    if (length < size) {
      std::memcpy(buffer, moduleFileName.data(), length);
      buffer[length] = '\0';
      result = length;
    } else {
      // Cut to fit, NUL-terminated, and the buffer's size returned.
      std::memcpy(buffer, moduleFileName.data(), size - 1);
      buffer[size - 1] = '\0';
      result = size;
    }
  }
  return forcedModuleResult ? *forcedModuleResult : result;
}

std::uint32_t FakePlatform::ExpandPath(const char* path, std::uint32_t size,
                                       char* buffer) {
  expansions_.push_back(path);
  std::memset(buffer, '#', size);
  std::string full = Resolve(path);
  std::uint32_t result = 0;
  if (!full.empty()) {
    auto length = static_cast<std::uint32_t>(full.size());
    if (length < size) {
      std::memcpy(buffer, full.data(), length);
      buffer[length] = '\0';
      result = length;
    } else {
      result = length + 1;
    }
  }
  return forcedExpandResult ? *forcedExpandResult : result;
}

bool FakePlatform::IsLeadByte(unsigned char byte) { return leadBytes[byte]; }

void FakePlatform::UseShiftJis() {
  leadBytes.fill(false);
  for (unsigned b = 0x81; b <= 0x9F; ++b)
    leadBytes[b] = true;
  for (unsigned b = 0xE0; b <= 0xFC; ++b)
    leadBytes[b] = true;
}

// --- Copies and boxes -------------------------------------------------------

bool FakePlatform::CopyFileTo(const char* source, const char* destination,
                              bool failIfExists) {
  CopyCall call;
  call.source = source;
  call.destination = destination;
  call.failIfExists = failIfExists;
  call.openKeys = OpenKeyCount();
  call.sequence = sequence_++;

  auto copy = [&]() {
    std::string from = Target(source);
    std::string to = Target(destination);
    if (from.empty() || to.empty())
      return false;
    const FakeFile* original = Lookup(from);
    if (original == nullptr ||
        (original->attributes & platform::kFileAttributeDirectory) != 0)
      return false;
    if (!ParentExists(to) || FoldPath(from) == FoldPath(to))
      return false;
    const FakeFile* existing = Lookup(to);
    if (existing != nullptr &&
        (failIfExists ||
         (existing->attributes &
          (platform::kFileAttributeDirectory | kFileAttributeReadOnly)) != 0))
      return false;
    FakeFile made = *original;
    made.path = existing != nullptr ? existing->path : to;
    made.attributes |= kFileAttributeArchive;
    if (failing.count("copy")) {
      if (!failedCopyLeavesPart)
        return false;
      made.content.resize(made.content.size() / 2);
    }
    files_[FoldPath(to)] = made;
    return failing.count("copy") == 0;
  };
  call.result = copy();
  copies_.push_back(call);
  Record(std::string("copy ") + source + " > " + destination, call.result);
  return call.result;
}

bool FakePlatform::MoveFileTo(const char* source, const char* destination,
                              std::uint32_t flags) {
  std::string call = std::string("move ") + source + " > " + destination +
                     " " + Hex(flags);
  std::string from = Target(source);
  std::string to = Target(destination);
  if (from.empty() || to.empty() || failing.count("move"))
    return Record(call, false);
  auto moved = files_.find(FoldPath(from));
  if (moved == files_.end() || !ParentExists(to) ||
      FoldCase(from.substr(0, 2)) != FoldCase(to.substr(0, 2)))
    return Record(call, false);
  if (FoldPath(from) == FoldPath(to))
    return Record(call, true);
  auto existing = files_.find(FoldPath(to));
  if (existing != files_.end() &&
      ((flags & platform::kMoveFileReplaceExisting) == 0 ||
       (existing->second.attributes &
        (platform::kFileAttributeDirectory | kFileAttributeReadOnly)) != 0))
    return Record(call, false);
  FakeFile file = moved->second;
  file.path = to;
  files_.erase(moved);
  files_[FoldPath(to)] = file;
  return Record(call, true);
}

int FakePlatform::ShowMessageBox(const char* text, const char* caption,
                                 std::uint32_t style) {
  MessageBoxCall call;
  call.text = text;
  call.caption = caption;
  call.style = style;
  call.openKeys = OpenKeyCount();
  call.sequence = sequence_++;
  boxes_.push_back(call);
  return kIdOk;
}

std::uintptr_t FakePlatform::ModuleBase() { return moduleBase; }

} // namespace fake
