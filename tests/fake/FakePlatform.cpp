#include "tests/fake/FakePlatform.h"

#include <cstring>
#include <limits>

namespace fake {
namespace {

constexpr std::int32_t kRegBadPathname = 161;
constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1601-01-01, FILETIME's epoch, to 1970-01-01.
constexpr std::int64_t kDays1601To1970 = 134774;

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) {
  unsigned char b = Byte(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m,
                   std::int64_t& d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool HasWildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

// '*' any run of bytes, '?' one byte; both sides already folded.
bool WildMatch(const std::string& pattern, std::size_t p,
               const std::string& name, std::size_t n) {
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      for (std::size_t k = n; k <= name.size(); ++k)
        if (WildMatch(pattern, p + 1, name, k))
          return true;
      return false;
    }
    if (n >= name.size())
      return false;
    if (pattern[p] != '?' && pattern[p] != name[n])
      return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

} // namespace

std::uint64_t FileTimeOf(int year, int month, int day, int hour, int minute,
                         int second) {
  std::int64_t days = DaysFromCivil(year, month, day) + kDays1601To1970;
  std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 +
                         second;
  return static_cast<std::uint64_t>(seconds) * kFileTimePerSecond;
}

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
      *size = dataSize;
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

// A name the file system takes: no ':' past the drive, none of <>|" or
// control bytes, wildcards only in a search. Trail bytes are not looked at.
bool ValidName(const std::string& full, bool wildcards,
               const std::array<bool, 256>& leadBytes) {
  if (full.size() < 3 || full.size() >= platform::kMaxPath)
    return false;
  for (std::size_t i = 2; i < full.size(); ++i) {
    unsigned char b = Byte(full[i]);
    if (leadBytes[b]) {
      ++i;
      continue;
    }
    if (b < 0x20 || b == ':' || b == '<' || b == '>' || b == '|' || b == '"')
      return false;
    if (!wildcards && (b == '*' || b == '?'))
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

void FakePlatform::AddFile(const std::string& path,
                           std::uint64_t lastWriteTime,
                           std::uint32_t attributes,
                           const std::string& content) {
  std::string full = Resolve(path);
  std::vector<std::string> parts = Components(full.substr(2));
  std::string folder = full.substr(0, 2);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += "\\" + parts[i];
    FakeFile& dir = files_[FoldPath(folder)];
    dir.path = folder;
    dir.attributes = platform::kFileAttributeDirectory;
    dir.lastWriteTime = FileTimeOf(2020, 1, 1);
  }
  FakeFile file;
  file.path = full;
  file.attributes = attributes;
  file.lastWriteTime = lastWriteTime;
  file.content = content;
  files_[FoldPath(full)] = file;
}

void FakePlatform::AddDirectory(const std::string& path) {
  AddFile(path, FileTimeOf(2020, 1, 1), platform::kFileAttributeDirectory);
}

void FakePlatform::RemoveFile(const std::string& path) {
  files_.erase(FoldPath(Resolve(path)));
}

bool FakePlatform::FindFirstEntry(const char* pattern,
                                  platform::FoundEntry& entry) {
  searches_.push_back(pattern);
  std::string full = Resolve(pattern);
  if (!ValidName(full, true, leadBytes))
    return false;
  std::vector<std::string> parts = Components(full.substr(2));
  if (parts.empty() || EndsWithSeparator(full))
    return false;
  const std::string name = parts.back();

  const FakeFile* match = nullptr;
  if (!HasWildcard(name)) {
    match = Lookup(full);
  } else {
    std::string folder = full.substr(0, full.size() - name.size());
    std::string foldedFolder = FoldPath(folder);
    std::string foldedName = FoldCase(name);
    // Outside a drive's root a folder lists "." and ".." first.
    if (parts.size() > 1 &&
        (WildMatch(foldedName, 0, ".", 0) ||
         WildMatch(foldedName, 0, "..", 0))) {
      entry.attributes = platform::kFileAttributeDirectory;
      entry.lastWriteTime = FileTimeOf(2020, 1, 1);
      return true;
    }
    for (const auto& item : files_) {
      const std::string& key = item.first;
      std::size_t cut = LastSeparator(key);
      if (cut == std::string::npos)
        continue;
      std::string itemFolder = FoldPath(key.substr(0, cut + 1));
      if (itemFolder == foldedFolder &&
          WildMatch(foldedName, 0, key.substr(cut + 1), 0)) {
        match = &item.second;
        break;
      }
    }
  }
  if (match == nullptr)
    return false;
  entry.attributes = match->attributes;
  entry.lastWriteTime = match->lastWriteTime;
  return true;
}

bool FakePlatform::ToLocalFileTime(std::uint64_t utc, std::uint64_t& local) {
  if (failLocalTime)
    return false;
  if (localOffset < 0) {
    auto back = static_cast<std::uint64_t>(-localOffset);
    if (utc < back)
      return false;
    local = utc - back;
  } else {
    auto ahead = static_cast<std::uint64_t>(localOffset);
    if (utc > std::numeric_limits<std::uint64_t>::max() - ahead)
      return false;
    local = utc + ahead;
  }
  return true;
}

bool FakePlatform::ToDosDateTime(std::uint64_t local, std::uint16_t& date,
                                 std::uint16_t& time) {
  // Past year 2107 anyway, and kept clear of signed overflow below.
  if (local > FileTimeOf(2200, 1, 1))
    return false;
  auto seconds = static_cast<std::int64_t>(local / kFileTimePerSecond);
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t ofDay = seconds % kSecondsPerDay;
  std::int64_t y = 0;
  std::int64_t m = 0;
  std::int64_t d = 0;
  CivilFromDays(days - kDays1601To1970, y, m, d);
  if (y < 1980 || y > 2107)
    return false;
  date = static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  time = static_cast<std::uint16_t>(((ofDay / 3600) << 11) |
                                    (((ofDay / 60) % 60) << 5) |
                                    ((ofDay % 60) / 2));
  return true;
}

// --- Process ----------------------------------------------------------------

std::string FakePlatform::RawCommandLine() { return commandLine; }

std::uint32_t FakePlatform::OwnModuleFileName(char* buffer,
                                              std::uint32_t size) {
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
    std::string from = Resolve(source);
    std::string to = Resolve(destination);
    if (!ValidName(from, false, leadBytes) ||
        !ValidName(to, false, leadBytes) || EndsWithSeparator(from) ||
        EndsWithSeparator(to))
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
    files_[FoldPath(to)] = made;
    return true;
  };
  call.result = copy();
  copies_.push_back(call);
  return call.result;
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
