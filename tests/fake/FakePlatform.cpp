#include "tests/fake/FakePlatform.h"

#include <cstring>
#include <stdexcept>

namespace fake {
namespace {

constexpr unsigned char kScribble = '#';

std::string Hex(std::uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[value & 0xFu]);
    value >>= 4;
  } while (value != 0);
  return "0x" + hex;
}

std::string ErrorOrValue(platform::WinError error, const std::string& value) {
  return error == platform::kNoError ? value : "error " + std::to_string(error);
}

// text into a buffer of size bytes, cut to fit and NUL-terminated.
void Write(const std::string& text, char* buffer, std::uint32_t size) {
  std::size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

} // namespace

std::vector<unsigned char> SzBytes(const std::string& s) {
  std::vector<unsigned char> bytes = RawBytes(s);
  bytes.push_back(0);
  return bytes;
}

std::vector<unsigned char> RawBytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

// --- Registry ---------------------------------------------------------------

void FakePlatform::AddKey(const std::string& path, platform::RegKey root) {
  keys_[KeyId(root, path)];
}

void FakePlatform::SetValue(const std::string& keyPath, const std::string& name,
                            std::uint32_t type, std::vector<unsigned char> data,
                            platform::RegKey root) {
  keys_[KeyId(root, keyPath)].values[name] = RegValue{type, std::move(data)};
}

void FakePlatform::SetString(const std::string& keyPath,
                             const std::string& name, const std::string& value,
                             platform::RegKey root) {
  SetValue(keyPath, name, platform::kRegSz, SzBytes(value), root);
}

void FakePlatform::DeleteValue(const std::string& keyPath,
                               const std::string& name,
                               platform::RegKey root) {
  keys_[KeyId(root, keyPath)].values.erase(name);
}

void FakePlatform::RestrictKey(const std::string& keyPath,
                               std::uint32_t allowed, platform::RegKey root) {
  keys_[KeyId(root, keyPath)].allowed = allowed;
}

std::int32_t FakePlatform::OpenRegKey(platform::RegKey parent,
                                      const char* subkey, std::uint32_t access,
                                      platform::RegKey& key) {
  OpenCall call{parent, subkey, access, platform::kRegSuccess};
  key = 0;
  auto found = keys_.find(KeyId(parent, call.subkey));
  if (parent != platform::kCurrentUser && parent != kLocalMachine)
    call.status = kRegInvalidHandle;
  else if (found == keys_.end())
    call.status = kRegFileNotFound;
  else if ((access & ~found->second.allowed) != 0)
    call.status = kRegAccessDenied;
  if (call.status == platform::kRegSuccess) {
    key = nextHandle_;
    nextHandle_ += 4;
    handles_[key] = found->first;
  }
  opens_.push_back(call);
  calls_.push_back("open-key " + call.subkey + " " + Hex(access) + ": " +
                   std::to_string(call.status));
  return call.status;
}

// RegQueryValueExA: without a data buffer only type and size; with one
// smaller than the data, more data, the size needed and nothing written.
std::int32_t FakePlatform::QueryRegValue(platform::RegKey key,
                                         const char* name, std::uint32_t* type,
                                         unsigned char* data,
                                         std::uint32_t* size) {
  QueryCall call{name, data != nullptr, size != nullptr ? *size : 0, 0};
  auto finish = [&](std::int32_t status) {
    call.status = status;
    queries_.push_back(call);
    return status;
  };

  if (data != nullptr && beforeDataQuery) {
    auto hook = beforeDataQuery; // it may replace itself
    hook(*this);
  }

  auto open = handles_.find(key);
  if (open == handles_.end())
    return finish(kRegInvalidHandle);
  const auto& values = keys_[open->second].values;
  auto found = values.find(call.name);
  if (found == values.end())
    return finish(kRegFileNotFound);

  const RegValue& value = found->second;
  auto dataSize = static_cast<std::uint32_t>(value.data.size());
  if (type != nullptr)
    *type = value.type;
  if (data == nullptr) {
    if (size != nullptr)
      *size = reportedSize ? *reportedSize : dataSize;
    return finish(platform::kRegSuccess);
  }
  if (size == nullptr)
    return finish(kRegInvalidParameter);
  if (*size < dataSize) {
    *size = moreDataSize ? *moreDataSize : dataSize;
    return finish(platform::kRegMoreData);
  }
  std::memset(data, kScribble, *size);
  if (dataSize != 0)
    std::memcpy(data, value.data.data(), dataSize);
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

// --- Files and paths --------------------------------------------------------

platform::WinError FakePlatform::ErrorOf(const std::string& call) {
  if (beforeCall) {
    auto hook = beforeCall; // it may replace itself
    hook(*this, call);
  }
  auto found = errors.find(call);
  if (found == errors.end() || found->second.empty())
    return platform::kNoError;
  std::size_t& turn = turns_[call];
  const std::vector<platform::WinError>& answers = found->second;
  platform::WinError error = answers[turn < answers.size() ? turn : answers.size() - 1];
  ++turn;
  return error;
}

platform::WinError FakePlatform::Answer(const std::string& call) {
  platform::WinError error = ErrorOf(call);
  calls_.push_back(call + (error == platform::kNoError
                               ? std::string(": ok")
                               : ": error " + std::to_string(error)));
  return error;
}

std::vector<std::string> FakePlatform::CallsOf(const std::string& kind) const {
  std::vector<std::string> calls;
  for (const std::string& call : calls_)
    if (call.compare(0, kind.size() + 1, kind + " ") == 0)
      calls.push_back(call);
  return calls;
}

platform::WinError FakePlatform::FileAttributes(const char* path,
                                                std::uint32_t& answer) {
  const std::string call = std::string("attributes ") + path;
  platform::WinError error = ErrorOf(call);
  answer = platform::kInvalidFileAttributes;
  auto found = attributes.find(path);
  if (found != attributes.end() && !found->second.empty()) {
    std::size_t& turn = turns_["answer " + call];
    const std::vector<std::uint32_t>& answers = found->second;
    answer = answers[turn < answers.size() ? turn : answers.size() - 1];
    ++turn;
  }
  if (error == platform::kNoError && answer == platform::kInvalidFileAttributes)
    error = platform::kErrorFileNotFound;
  if (error != platform::kNoError)
    answer = platform::kInvalidFileAttributes;
  // A refused look still finds the name there; nothing stands under a
  // name Windows finds too long.
  standing_[path] = !platform::IsGone(error) &&
                    error != platform::kErrorFilenameExcedRange;
  if (error == platform::kNoError)
    looked_[path] = answer;
  calls_.push_back(call + ": " +
                   (error == platform::kNoError
                        ? Hex(answer)
                        : "error " + std::to_string(error)));
  return error;
}

platform::WinError FakePlatform::SetFileAttributesTo(const char* path,
                                                     std::uint32_t value) {
  platform::WinError error =
      Answer(std::string("set-attributes ") + path + " " + Hex(value));
  if (error == platform::kNoError) {
    looked_[path] = value;
    if (made_.count(path) != 0)
      made_[path] = value;
  }
  return error;
}

// DeleteFileA removes a link itself, never its target; a read-only file
// it refuses.
platform::WinError FakePlatform::DeleteFileAt(const char* path) {
  const std::string call = std::string("delete ") + path;
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError &&
      (AttributesOf(path) & platform::kFileAttributeReadOnly) != 0)
    error = platform::kErrorAccessDenied;
  calls_.push_back(call + ": " + ErrorOrValue(error, "ok"));
  if (error == platform::kNoError)
    Remove(path);
  return error;
}

platform::WinError FakePlatform::FlushFileAt(const char* path,
                                             std::uint32_t share) {
  return Answer(std::string("flush ") + path + " " + Hex(share));
}

platform::WinError FakePlatform::FileAttributesAndSize(
    const char* path, std::uint32_t& answer, std::uint64_t& size) {
  const std::string call = std::string("size ") + path;
  platform::WinError error = ErrorOf(call);
  answer = platform::kInvalidFileAttributes;
  size = 0;
  if (error == platform::kNoError) {
    answer = kFileAttributeArchive;
    size = kDefaultFileSize;
    auto found = sizes.find(path);
    if (found != sizes.end() && !found->second.empty()) {
      std::size_t& turn = turns_["answer " + call];
      const std::vector<std::uint64_t>& answers = found->second;
      size = answers[turn < answers.size() ? turn : answers.size() - 1];
      ++turn;
    }
  }
  calls_.push_back(call + ": " +
                   (error == platform::kNoError
                        ? Hex(answer) + " " + std::to_string(size)
                        : "error " + std::to_string(error)));
  return error;
}

namespace {

// One UTF-8 sequence at text[i]: its code point, or false where the bytes
// are no UTF-8 (overlong forms and surrogates included).
bool NextCodePoint(const std::string& text, std::size_t& i, char32_t& point) {
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned char>(text[at]);
  };
  unsigned char first = byte(i);
  std::size_t extra = first < 0x80 ? 0 : first >= 0xF0 && first <= 0xF4 ? 3
                      : first >= 0xE0                           ? 2
                      : first >= 0xC2 && first <= 0xDF          ? 1
                                                                : 4;
  if (extra == 4 || i + extra >= text.size())
    return false;
  point = extra == 0 ? char32_t{first}
                     : static_cast<char32_t>(first & (0x3Fu >> extra));
  for (std::size_t k = 1; k <= extra; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80)
      return false;
    point = (point << 6) | (next & 0x3Fu);
  }
  static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (point < kLeast[extra] || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF))
    return false;
  i += extra + 1;
  return true;
}

char16_t Upper(char16_t unit) {
  bool lower = (unit >= u'a' && unit <= u'z') ||
               (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) ||
               (unit >= 0x3B1 && unit <= 0x3C9 && unit != 0x3C2) ||
               (unit >= 0x430 && unit <= 0x44F);
  return lower ? static_cast<char16_t>(unit - 0x20) : unit;
}

} // namespace

bool FakePlatform::WideOf(const std::string& text, std::u16string& wide) {
  wide.clear();
  if (notWide.count(text) != 0)
    return false;
  auto stated = wideForms.find(text);
  if (stated != wideForms.end()) {
    wide = stated->second;
    return true;
  }
  bool doubleByte = false;
  for (bool lead : leadBytes)
    doubleByte = doubleByte || lead;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (doubleByte) {
      if (leadBytes[b] && i + 1 < text.size()) {
        wide.push_back(static_cast<char16_t>(
            b * 256u + static_cast<unsigned char>(text[i + 1])));
        i += 2;
      } else if (leadBytes[b]) {
        return false; // a lead byte without its trail
      } else {
        wide.push_back(b);
        ++i;
      }
      continue;
    }
    char32_t point = 0;
    if (!NextCodePoint(text, i, point))
      return false;
    if (point >= 0x10000) {
      point -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(point));
    }
  }
  return true;
}

bool FakePlatform::SameWideIgnoringCase(const char16_t* a, std::size_t aLength,
                                        const char16_t* b,
                                        std::size_t bLength) {
  ++wideComparisons;
  std::u16string x(a, aLength);
  std::u16string y(b, bLength);
  if (sameIgnoringCase.count({x, y}) != 0 ||
      sameIgnoringCase.count({y, x}) != 0)
    return true;
  if (x.size() != y.size())
    return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (Upper(x[i]) != Upper(y[i]))
      return false;
  return true;
}

// CopyFileA: with fail-if-exists, any name standing refuses it, a link too.
platform::WinError FakePlatform::CopyFileTo(const char* source,
                                            const char* destination,
                                            bool failIfExists) {
  const std::string call = std::string("copy ") + source + " > " +
                           destination +
                           (failIfExists ? " fail-if-exists" : "");
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && failIfExists && Stands(destination))
    error = platform::kErrorFileExists;
  calls_.push_back(call + ": " + ErrorOrValue(error, "ok"));
  if (error == platform::kNoError) {
    if (Makeable(source)) {
      std::vector<unsigned char> bytes = Data(source);
      data_[destination] = std::move(bytes);
    } else {
      data_.erase(destination);
    }
    standing_[destination] = true;
    removed_.erase(destination);
  }
  return error;
}

platform::WinError FakePlatform::MoveFileTo(const char* source,
                                            const char* destination,
                                            std::uint32_t flags) {
  platform::WinError error = Answer(std::string("move ") + source + " > " +
                                    destination + " " + Hex(flags));
  if (error == platform::kNoError)
    Carry(source, destination);
  return error;
}

void FakePlatform::Pause(std::uint32_t milliseconds) {
  calls_.push_back("pause " + std::to_string(milliseconds));
}

// --- The one-run mutex --------------------------------------------------------

platform::Handle FakePlatform::CreateNamedMutex(const char* name,
                                                platform::WinError& error) {
  error = mutexCreateError;
  platform::Handle handle = error == platform::kNoError ? nextMutex_ : 0;
  calls_.push_back(std::string("mutex-create ") + name + ": " +
                   (handle != 0 ? Hex(static_cast<std::uint32_t>(handle))
                                : "error " + std::to_string(error)));
  return handle;
}

platform::Handle FakePlatform::OpenNamedMutex(const char* name) {
  platform::Handle handle = mutexOpens ? nextMutex_ : 0;
  calls_.push_back(std::string("mutex-open ") + name + ": " +
                   (handle != 0 ? Hex(static_cast<std::uint32_t>(handle))
                                : std::string("failed")));
  return handle;
}

std::uint32_t FakePlatform::WaitForObject(platform::Handle handle) {
  if (handle == startedProcess && startedProcess != 0) {
    calls_.push_back("wait " + Hex(static_cast<std::uint32_t>(handle)) +
                     ": 0x0");
    if (childRun) {
      auto run = childRun; // it may replace itself
      run(*this);
    }
    return platform::kWaitObject0;
  }
  calls_.push_back("wait " + Hex(static_cast<std::uint32_t>(handle)) + ": " +
                   Hex(waitAnswer));
  return waitAnswer;
}

std::uint32_t FakePlatform::PollObject(platform::Handle handle) {
  calls_.push_back("poll " + Hex(static_cast<std::uint32_t>(handle)) + ": " +
                   Hex(pollAnswer));
  return pollAnswer;
}

void FakePlatform::ReleaseMutexOf(platform::Handle handle) {
  calls_.push_back("release " + Hex(static_cast<std::uint32_t>(handle)));
}

// A name marked for removal goes when the last handle to it closes.
void FakePlatform::CloseHandleOf(platform::Handle handle) {
  calls_.push_back("close " + Hex(static_cast<std::uint32_t>(handle)));
  auto found = open_.find(handle);
  if (found == open_.end())
    return;
  const std::string path = found->second.path;
  if (found->second.deleteOnClose)
    pendingDelete_.insert(path);
  open_.erase(found);
  for (const auto& other : open_)
    if (other.second.path == path)
      return;
  if (pendingDelete_.erase(path) != 0)
    Remove(path);
}

std::string FakePlatform::RawCommandLine() { return commandLine; }

// GetModuleFileNameA: a path that does not fit is cut, and the buffer's
// size returned.
std::uint32_t FakePlatform::OwnModuleFileName(char* buffer,
                                              std::uint32_t size) {
  std::memset(buffer, kScribble, size);
  auto length = static_cast<std::uint32_t>(moduleFileName.size());
  std::uint32_t result = length < size ? length : size;
  if (moduleResult)
    result = *moduleResult;
  else if (size != 0)
    Write(moduleFileName, buffer, size);
  calls_.push_back("module-name " + std::to_string(size) + ": " +
                   std::to_string(result));
  return result;
}

// GetFullPathNameA: a full path that does not fit gives the size it needs,
// its NUL included, and nothing written.
std::uint32_t FakePlatform::FullPathOf(const char* path, std::uint32_t size,
                                       char* buffer) {
  std::memset(buffer, kScribble, size);
  auto found = fullPaths.find(path);
  const std::string full = found != fullPaths.end() ? found->second : path;
  auto result = static_cast<std::uint32_t>(full.size());
  if (fullPathResult)
    result = *fullPathResult;
  else if (result < size)
    Write(full, buffer, size);
  else
    result += 1;
  calls_.push_back(std::string("full-path ") + path + ": " +
                   std::to_string(result));
  return result;
}

bool FakePlatform::IsLeadByte(unsigned char byte) { return leadBytes[byte]; }

void FakePlatform::UseShiftJis() {
  leadBytes.fill(false);
  for (unsigned b = 0x81; b <= 0x9F; ++b)
    leadBytes[b] = true;
  for (unsigned b = 0xE0; b <= 0xFC; ++b)
    leadBytes[b] = true;
}

// --- Raised rights ------------------------------------------------------------

platform::WinError FakePlatform::ElevationType(std::uint32_t& type) {
  type = elevationError == platform::kNoError ? elevationType : 0;
  calls_.push_back("elevation-type: " +
                   ErrorOrValue(elevationError, std::to_string(type)));
  return elevationError;
}

platform::WinError FakePlatform::ProbeNewFile(const char* path) {
  return Answer(std::string("probe ") + path);
}

platform::WinError FakePlatform::OpenForWriting(const char* path) {
  return Answer(std::string("open-for-writing ") + path);
}

platform::WinError FakePlatform::StartElevated(const char* file,
                                               const char* parameters,
                                               platform::Handle owner,
                                               platform::Handle& process) {
  process = startError == platform::kNoError ? startedProcess : 0;
  calls_.push_back(std::string("start-elevated ") + file + " " + parameters +
                   " owner " + Hex(static_cast<std::uint32_t>(owner)) + ": " +
                   ErrorOrValue(startError,
                                Hex(static_cast<std::uint32_t>(process))));
  return startError;
}

// GENERIC_READ, sharing read: the first hold is the program's own file.
platform::WinError FakePlatform::OpenToHold(const char* path,
                                            platform::Handle& file) {
  const std::string call = std::string("hold ") + path;
  platform::WinError error = ErrorOf(call);
  file = 0;
  if (error == platform::kNoError) {
    OpenFile open;
    open.read = true;
    file = OpenAs(path, open, nextHold_);
    if (file == 0x5cu)
      nextHold_ = 0x4000u;
  }
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

bool FakePlatform::RandomBytes(unsigned char* buffer, std::uint32_t size) {
  calls_.push_back(std::string("random ") + std::to_string(size) + ": " +
                   (randomWorks ? "ok" : "failed"));
  for (std::uint32_t i = 0; randomWorks && i < size; ++i)
    buffer[i] = nextRandom_++;
  return randomWorks;
}

platform::WinError FakePlatform::CreateSharedWord(const char* name,
                                                  platform::Handle& mapping) {
  platform::WinError error = sharedCreateError;
  if (error == platform::kNoError && sharedWords.count(name) != 0)
    error = platform::kErrorAlreadyExists;
  mapping = error == platform::kNoError ? 0x4cu : 0;
  if (mapping != 0) {
    sharedWords[name] = 0;
    shared_[mapping] = name;
  }
  calls_.push_back(std::string("shared-create ") + name + ": " +
                   ErrorOrValue(error, Hex(0x4cu)));
  return error;
}

platform::WinError FakePlatform::ReadSharedWord(platform::Handle mapping,
                                                std::uint32_t& value) {
  auto found = shared_.find(mapping);
  platform::WinError error =
      found != shared_.end() ? platform::kNoError : kRegInvalidHandle;
  value = error == platform::kNoError ? sharedWords[found->second] : 0;
  calls_.push_back("shared-read " + Hex(static_cast<std::uint32_t>(mapping)) +
                   ": " + ErrorOrValue(error, Hex(value)));
  return error;
}

platform::WinError FakePlatform::WriteSharedWord(const char* name,
                                                 std::uint32_t value) {
  auto found = sharedWords.find(name);
  platform::WinError error =
      found != sharedWords.end() ? platform::kNoError : platform::kErrorFileNotFound;
  if (error == platform::kNoError)
    found->second = value;
  calls_.push_back(std::string("shared-write ") + name + " " + Hex(value) +
                   ": " + ErrorOrValue(error, "ok"));
  return error;
}

platform::Handle FakePlatform::MakeForegroundWindow(const char* caption) {
  platform::Handle window = windowWorks ? 0x2cu : 0;
  calls_.push_back(std::string("window ") + caption + ": " +
                   Hex(static_cast<std::uint32_t>(window)));
  return window;
}

void FakePlatform::DestroyWindowOf(platform::Handle window) {
  calls_.push_back("destroy-window " + Hex(static_cast<std::uint32_t>(window)));
}

bool FakePlatform::RaiseDialog(const char* caption) {
  calls_.push_back(std::string("raise-dialog ") + caption + ": " +
                   (dialogFound ? "found" : "none"));
  return dialogFound;
}

// --- Final paths --------------------------------------------------------------

platform::WinError FakePlatform::OpenToQuery(const char* path,
                                             platform::Handle& file) {
  auto found = finals.find(path);
  platform::WinError error =
      found != finals.end() ? found->second.openError : platform::kNoError;
  file = 0;
  if (error == platform::kNoError)
    file = OpenAs(path, OpenFile{}, nextQuery_);
  calls_.push_back(std::string("query ") + path + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

std::uint32_t FakePlatform::FinalPathOfHandle(platform::Handle file,
                                              char* buffer, std::uint32_t size,
                                              platform::WinError& error) {
  std::memset(buffer, kScribble, size);
  auto opened = open_.find(file);
  std::string path = opened != open_.end() ? opened->second.path : "";
  if (opened != open_.end() && beforeFinalPath) {
    auto hook = beforeFinalPath; // it may replace itself
    hook(*this, path);
  }
  auto found = finals.find(path);
  std::string final = FinalAnswer(path);
  error = platform::kNoError;
  if (found != finals.end())
    error = found->second.error;
  std::uint32_t result = 0;
  auto length = static_cast<std::uint32_t>(final.size());
  if (opened == open_.end())
    error = kRegInvalidHandle;
  if (error == platform::kNoError)
    told_.push_back(Told{calls_.size(), file, final});
  if (error == platform::kNoError) {
    if (length < size) {
      Write(final, buffer, size);
      result = finalCountsNul ? length + 1 : length;
    } else {
      result = length + 1;
    }
  }
  calls_.push_back("final-path " + Hex(static_cast<std::uint32_t>(file)) +
                   " " + std::to_string(size) + ": " +
                   ErrorOrValue(error, std::to_string(result)));
  return result;
}

platform::WinError FakePlatform::LinkCountOf(platform::Handle file,
                                             std::uint32_t& links) {
  auto opened = open_.find(file);
  auto found =
      finals.find(opened != open_.end() ? opened->second.path : std::string());
  links = found != finals.end() ? found->second.links : 1;
  calls_.push_back("links " + Hex(static_cast<std::uint32_t>(file)) + ": " +
                   std::to_string(links));
  return platform::kNoError;
}

// --- Files by handle ----------------------------------------------------------

namespace {

constexpr std::uint64_t kLargestMadeFile = std::uint64_t{16} << 20;

// The path as Windows resolves it: "/" a delimiter, "." and ".." gone.
std::string Resolved(const std::string& path) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') {
      name += path[i];
      continue;
    }
    if (name == ".." && names.size() > 1)
      names.pop_back();
    else if (name != "." && name != "..")
      names.push_back(name);
    name.clear();
  }
  std::string resolved;
  for (std::size_t k = 0; k < names.size(); ++k)
    resolved += (k == 0 ? "" : "\\") + names[k];
  return resolved;
}

} // namespace

std::uint32_t FakePlatform::AttributesOf(const std::string& path) const {
  auto made = made_.find(path);
  if (made != made_.end())
    return made->second;
  auto looked = looked_.find(path);
  if (looked != looked_.end())
    return looked->second;
  auto stated = attributes.find(path);
  if (stated != attributes.end() && !stated->second.empty() &&
      stated->second[0] != platform::kInvalidFileAttributes)
    return stated->second[0];
  return kFileAttributeArchive;
}

std::vector<std::string> FakePlatform::Names() const {
  std::set<std::string> names;
  for (const auto& item : attributes)
    names.insert(item.first);
  for (const auto& item : standing_)
    names.insert(item.first);
  std::vector<std::string> standing;
  for (const std::string& name : names)
    if (Stands(name))
      standing.push_back(name);
  return standing;
}

bool FakePlatform::Stands(const std::string& path) const {
  auto known = standing_.find(path);
  if (known != standing_.end())
    return known->second;
  auto stated = attributes.find(path);
  return stated != attributes.end() && !stated->second.empty() &&
         stated->second[0] != platform::kInvalidFileAttributes;
}

std::uint64_t FakePlatform::StatedSize(const std::string& path) const {
  auto sized = sizes.find(path);
  return sized != sizes.end() && !sized->second.empty() ? sized->second[0]
                                                        : kDefaultFileSize;
}

bool FakePlatform::Makeable(const std::string& path) const {
  return data_.count(path) != 0 || contents.count(path) != 0 ||
         StatedSize(path) <= kLargestMadeFile;
}

std::vector<unsigned char>& FakePlatform::Data(const std::string& path) {
  auto found = data_.find(path);
  if (found != data_.end())
    return found->second;
  auto stated = contents.find(path);
  if (stated != contents.end())
    return data_[path] = stated->second;
  std::uint64_t size = StatedSize(path);
  if (size > kLargestMadeFile)
    throw std::length_error("fake: the bytes of " + path + " are too many to "
                            "make; state a large size through facts");
  std::vector<unsigned char>& bytes = data_[path];
  unsigned seed = 0;
  for (char c : path)
    seed += static_cast<unsigned char>(c);
  bytes.resize(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((i + seed) % 251);
  return bytes;
}

std::vector<unsigned char> FakePlatform::Bytes(const std::string& path) {
  if (removed_.count(path) != 0)
    return {};
  return Data(path);
}

std::vector<unsigned char>
FakePlatform::WrittenTo(const std::string& path) const {
  auto found = written_.find(path);
  return found != written_.end() ? found->second
                                 : std::vector<unsigned char>();
}

std::vector<std::string> FakePlatform::OpenHandles() const {
  std::vector<std::string> handles;
  for (const auto& item : open_)
    handles.push_back(Hex(static_cast<std::uint32_t>(item.first)) + " " +
                      item.second.path);
  return handles;
}

void FakePlatform::Make(const std::string& path, std::uint32_t made) {
  standing_[path] = true;
  looked_[path] = made;
  made_.erase(path);
  removed_.erase(path);
  data_.erase(path); // its bytes those contents or sizes state
}

void FakePlatform::Remove(const std::string& path) {
  standing_[path] = false;
  removed_.insert(path);
  data_[path].clear();
  made_.erase(path);
}

void FakePlatform::Carry(const std::string& from, const std::string& to) {
  if (Makeable(from)) {
    std::vector<unsigned char> bytes = Data(from);
    data_[to] = std::move(bytes);
  } else {
    data_.erase(to);
  }
  standing_[to] = true;
  auto made = made_.find(from);
  if (made != made_.end()) {
    made_[to] = made->second;
    made_.erase(from);
  }
  standing_[from] = false;
  data_[from].clear();
  removed_.insert(from);
  removed_.erase(to);
}

std::string FakePlatform::FinalAnswer(const std::string& path) {
  auto found = finals.find(path);
  if (found != finals.end()) {
    const Final& stated = found->second;
    std::size_t turn = turns_["final " + path]++;
    if (turn > 0 && !stated.later.empty())
      return stated.later[turn - 1 < stated.later.size() ? turn - 1
                                                         : stated.later.size() - 1];
    if (!stated.path.empty())
      return stated.path;
  }
  auto full = fullPaths.find(path);
  std::string final =
      "\\\\?\\" + (full != fullPaths.end() ? full->second : Resolved(path));
  if (final.size() > 7 && (final.back() == '\\' || final.back() == '/'))
    final.pop_back();
  return final;
}

std::string FakePlatform::PathNamed(const std::string& target) const {
  const std::string prefix = "\\\\?\\";
  if (target.compare(0, prefix.size(), prefix) == 0) {
    for (const auto& item : finals)
      if (item.second.path == target)
        return item.first;
    return target.substr(prefix.size());
  }
  bool rooted = (target.size() >= 2 && target[1] == ':') ||
                (!target.empty() && target[0] == '\\');
  return rooted ? target : currentDirectory + target;
}

platform::Handle FakePlatform::OpenAs(const std::string& path, OpenFile open,
                                      platform::Handle& next) {
  platform::Handle handle = next;
  next += 4;
  open.path = path;
  open.openedBy = path;
  open_[handle] = open;
  return handle;
}

FakePlatform::OpenFile* FakePlatform::Opened(platform::Handle file) {
  auto found = open_.find(file);
  return found != open_.end() ? &found->second : nullptr;
}

platform::WinError FakePlatform::HandleAnswer(const std::string& call,
                                              const OpenFile* open,
                                              bool allowed) {
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && open == nullptr)
    error = kRegInvalidHandle;
  else if (error == platform::kNoError && !allowed)
    error = platform::kErrorAccessDenied;
  calls_.push_back(call + ": " + ErrorOrValue(error, "ok"));
  return error;
}

// CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: anything under the name, a
// dangling link too, refuses it, and nothing is made.
platform::WinError FakePlatform::CreateNewFile(const char* path,
                                               std::uint32_t given,
                                               bool temporary,
                                               platform::Handle& file) {
  const std::string call = std::string("create-new ") + path + " " +
                           Hex(given) + (temporary ? " temporary" : "");
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && Stands(path))
    error = platform::kErrorFileExists;
  file = 0;
  if (error == platform::kNoError) {
    OpenFile open;
    open.read = open.write = open.remove = true;
    open.deleteOnClose = temporary;
    file = OpenAs(path, open, nextMade_);
    data_[path].clear();
    standing_[path] = true;
    removed_.erase(path);
    made_[path] = given | kFileAttributeArchive;
    written_.erase(path);
  }
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

platform::WinError FakePlatform::OpenToWrite(const char* path,
                                             platform::Handle& file) {
  const std::string call = std::string("open-to-write ") + path;
  platform::WinError error = ErrorOf(call);
  file = 0;
  if (error == platform::kNoError) {
    OpenFile open;
    open.write = true;
    file = OpenAs(path, open, nextWrite_);
  }
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

platform::WinError FakePlatform::OpenNameItself(const char* path,
                                                platform::Handle& file) {
  const std::string call = std::string("open-itself ") + path;
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && !Stands(path))
    error = platform::kErrorFileNotFound;
  file = 0;
  if (error == platform::kNoError) {
    OpenFile open;
    open.remove = true;
    file = OpenAs(path, open, nextItself_);
  }
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

platform::WinError FakePlatform::FactsOfHandle(platform::Handle handle,
                                               FileFacts& answer) {
  answer = FileFacts();
  const std::string call = "facts " + Hex(static_cast<std::uint32_t>(handle));
  OpenFile* open = Opened(handle);
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && open == nullptr)
    error = kRegInvalidHandle;
  if (error == platform::kNoError) {
    const std::string& path = open->path;
    answer.attributes = AttributesOf(path);
    auto final = finals.find(path);
    answer.links = final != finals.end() ? final->second.links : 1;
    auto overrides = facts.find(path);
    bool sizeStated = false;
    if (overrides != facts.end() && !overrides->second.empty()) {
      std::size_t turn = turns_["facts " + path]++;
      const std::vector<Facts>& answers = overrides->second;
      const Facts& given = answers[turn < answers.size() ? turn : answers.size() - 1];
      if (given.attributes)
        answer.attributes = *given.attributes;
      if (given.links)
        answer.links = *given.links;
      if (given.size) {
        answer.size = *given.size;
        sizeStated = true;
      }
    }
    if (!sizeStated)
      answer.size = Data(path).size();
  }
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, Hex(answer.attributes) + " " +
                                           std::to_string(answer.links) + " " +
                                           std::to_string(answer.size)));
  if (error != platform::kNoError)
    answer = FileFacts();
  return error;
}

platform::WinError FakePlatform::ReadFrom(platform::Handle handle,
                                          unsigned char* buffer,
                                          std::uint32_t size,
                                          std::uint32_t& read) {
  std::memset(buffer, kScribble, size);
  read = 0;
  const std::string call = "read " + Hex(static_cast<std::uint32_t>(handle)) +
                           " " + std::to_string(size);
  OpenFile* open = Opened(handle);
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && open == nullptr)
    error = kRegInvalidHandle;
  if (error == platform::kNoError && !open->read)
    error = platform::kErrorAccessDenied;
  if (error == platform::kNoError) {
    const std::vector<unsigned char>& bytes = Data(open->path);
    std::uint64_t end = bytes.size();
    auto fails = readFails.find(open->path);
    if (fails != readFails.end() && open->position >= fails->second.at)
      error = fails->second.error;
    else if (fails != readFails.end() && fails->second.at < end)
      end = fails->second.at;
    if (error == platform::kNoError && open->position < end) {
      std::uint64_t left = end - open->position;
      read = static_cast<std::uint32_t>(left < size ? left : size);
      std::memcpy(buffer, bytes.data() + open->position, read);
      open->position += read;
    }
  }
  calls_.push_back(call + ": " + ErrorOrValue(error, std::to_string(read)));
  return error;
}

platform::WinError FakePlatform::WriteTo(platform::Handle handle,
                                         const unsigned char* bytes,
                                         std::uint32_t size) {
  const std::string call = "write " + Hex(static_cast<std::uint32_t>(handle)) +
                           " " + std::to_string(size);
  OpenFile* open = Opened(handle);
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && open == nullptr)
    error = kRegInvalidHandle;
  if (error == platform::kNoError && !open->write)
    error = platform::kErrorAccessDenied;
  std::uint32_t count = size;
  if (error == platform::kNoError) {
    auto fails = writeFails.find(open->path);
    if (fails != writeFails.end() &&
        open->position + size > fails->second.at) {
      error = fails->second.error;
      count = open->position < fails->second.at
                  ? static_cast<std::uint32_t>(fails->second.at - open->position)
                  : 0;
    }
    std::vector<unsigned char>& data = Data(open->path);
    if (data.size() < open->position + count)
      data.resize(static_cast<std::size_t>(open->position + count));
    std::memcpy(data.data() + open->position, bytes, count);
    open->position += count;
    std::vector<unsigned char>& written = written_[open->openedBy];
    written.insert(written.end(), bytes, bytes + count);
  }
  calls_.push_back(call + ": " + ErrorOrValue(error, "ok"));
  return error;
}

platform::WinError FakePlatform::Rewind(platform::Handle handle) {
  OpenFile* open = Opened(handle);
  platform::WinError error =
      HandleAnswer("rewind " + Hex(static_cast<std::uint32_t>(handle)), open,
                   true);
  if (error == platform::kNoError)
    open->position = 0;
  return error;
}

platform::WinError FakePlatform::EndFileHere(platform::Handle handle) {
  OpenFile* open = Opened(handle);
  platform::WinError error =
      HandleAnswer("end-file " + Hex(static_cast<std::uint32_t>(handle)),
                   open, open != nullptr && open->write);
  if (error == platform::kNoError)
    Data(open->path).resize(static_cast<std::size_t>(open->position));
  return error;
}

platform::WinError FakePlatform::FlushHandle(platform::Handle handle) {
  OpenFile* open = Opened(handle);
  return HandleAnswer("flush-handle " + Hex(static_cast<std::uint32_t>(handle)),
                      open, open != nullptr && open->write);
}

// FileRenameInfo with a single name: the file moves inside the folder of
// the path it stands for. A name standing there refuses it unless replaced.
// FileRenameInfo: the file gets the path given; a final path ("\\?\...")
// names the path a finals entry answers it for, else the path after the
// prefix; a path with no root is relative to the current directory, as
// Windows takes it, never to the file's folder.
platform::WinError FakePlatform::RenameHandle(platform::Handle handle,
                                              const char* target,
                                              bool replace) {
  OpenFile* open = Opened(handle);
  const std::string call = "rename " +
                           Hex(static_cast<std::uint32_t>(handle)) + " " +
                           target + (replace ? " replace" : "");
  platform::WinError error = ErrorOf(call);
  if (error == platform::kNoError && (open == nullptr || !open->remove))
    error = open == nullptr ? kRegInvalidHandle : platform::kErrorAccessDenied;
  std::string to;
  if (error == platform::kNoError) {
    to = PathNamed(target);
    if (!replace && Stands(to))
      error = platform::kErrorAlreadyExists;
  }
  calls_.push_back(call + ": " + ErrorOrValue(error, "ok"));
  if (error == platform::kNoError && to != open->path) {
    const std::string from = open->path;
    Carry(from, to);
    for (auto& other : open_)
      if (other.second.path == from)
        other.second.path = to;
  }
  return error;
}

platform::WinError FakePlatform::DeleteByHandle(platform::Handle handle) {
  OpenFile* open = Opened(handle);
  // FileDispositionInfo refuses a read-only file: the bit is cleared first
  // through the same handle.
  platform::WinError error = HandleAnswer(
      "delete-handle " + Hex(static_cast<std::uint32_t>(handle)), open,
      open != nullptr && open->remove);
  if (error == platform::kNoError) {
    std::uint32_t now = AttributesOf(open->path);
    if ((now & platform::kFileAttributeReadOnly) != 0) {
      looked_[open->path] = now & ~platform::kFileAttributeReadOnly;
      if (made_.count(open->path) != 0)
        made_[open->path] = looked_[open->path];
    }
  }
  if (error == platform::kNoError)
    open->deleteOnClose = true;
  return error;
}

platform::WinError FakePlatform::FreeSpaceAt(const char* folder,
                                             std::uint64_t& available) {
  const std::string call = std::string("free-space ") + folder;
  platform::WinError error = ErrorOf(call);
  available = error == platform::kNoError ? freeSpace : 0;
  calls_.push_back(call + ": " +
                   ErrorOrValue(error, std::to_string(available)));
  return error;
}

// GetTempPathA: a path that does not fit gives the size it needs, its NUL
// included, and nothing written.
std::uint32_t FakePlatform::TempFolderPath(char* buffer, std::uint32_t size) {
  std::memset(buffer, kScribble, size);
  auto result = static_cast<std::uint32_t>(tempFolder.size());
  if (tempFolderResult)
    result = *tempFolderResult;
  else if (result < size)
    Write(tempFolder, buffer, size);
  else
    result += 1;
  calls_.push_back("temp-folder " + std::to_string(size) + ": " +
                   std::to_string(result));
  return result;
}

bool FakePlatform::SystemFolder(Folder folder, std::string& path) {
  auto found = systemFolders.find(folder);
  path = found != systemFolders.end() ? found->second : std::string();
  return found != systemFolders.end();
}

// --- Boxes ------------------------------------------------------------------

int FakePlatform::ShowMessageBox(const char* text, const char* caption,
                                 std::uint32_t style) {
  boxes_.push_back(
      MessageBoxCall{text, caption, style, OpenKeyCount(), calls_.size()});
  return kIdOk;
}

std::uintptr_t FakePlatform::ModuleBase() { return moduleBase; }

} // namespace fake
