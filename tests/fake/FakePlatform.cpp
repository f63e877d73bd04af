#include "tests/fake/FakePlatform.h"

#include <cstring>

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
    *size = dataSize;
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
  calls_.push_back(call + ": " +
                   (error == platform::kNoError
                        ? Hex(answer)
                        : "error " + std::to_string(error)));
  return error;
}

platform::WinError FakePlatform::SetFileAttributesTo(const char* path,
                                                     std::uint32_t value) {
  return Answer(std::string("set-attributes ") + path + " " + Hex(value));
}

platform::WinError FakePlatform::DeleteFileAt(const char* path) {
  return Answer(std::string("delete ") + path);
}

platform::WinError FakePlatform::FlushFileAt(const char* path,
                                             std::uint32_t share) {
  return Answer(std::string("flush ") + path + " " + Hex(share));
}

// UTF-8 decoded; a byte that is no part of UTF-8 is one unit of its own
// value, as a single-byte code page would give it.
bool FakePlatform::WideOf(const std::string& text, std::u16string& wide) {
  wide.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                      : (c >> 3) == 0x1E ? 4 : 0;
    std::uint32_t point = length == 1 ? c : length == 2 ? c & 0x1Fu
                          : length == 3 ? c & 0x0Fu : c & 0x07u;
    bool whole = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0u) == 0x80u;
      point = (point << 6) | (next & 0x3Fu);
    }
    if (!whole) {
      wide.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    if (point >= 0x10000u) {
      point -= 0x10000u;
      wide.push_back(static_cast<char16_t>(0xD800u + (point >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00u + (point & 0x3FFu)));
    } else {
      wide.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return true;
}

// Case folded for ASCII letters only; the other units compare as they are.
bool FakePlatform::SameWideIgnoringCase(const char16_t* a, std::size_t aLength,
                                        const char16_t* b,
                                        std::size_t bLength) {
  auto upper = [](char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
  };
  if (aLength != bLength)
    return false;
  for (std::size_t i = 0; i < aLength; ++i)
    if (upper(a[i]) != upper(b[i]))
      return false;
  return true;
}

platform::WinError FakePlatform::CopyFileTo(const char* source,
                                            const char* destination,
                                            bool failIfExists) {
  return Answer(std::string("copy ") + source + " > " + destination +
                (failIfExists ? " fail-if-exists" : ""));
}

platform::WinError FakePlatform::MoveFileTo(const char* source,
                                            const char* destination,
                                            std::uint32_t flags) {
  return Answer(std::string("move ") + source + " > " + destination + " " +
                Hex(flags));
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

void FakePlatform::CloseHandleOf(platform::Handle handle) {
  calls_.push_back("close " + Hex(static_cast<std::uint32_t>(handle)));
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

namespace {
std::string ErrorOrValue(platform::WinError error, const std::string& value) {
  return error == platform::kNoError ? value : "error " + std::to_string(error);
}
} // namespace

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

platform::WinError FakePlatform::OpenToHold(const char* path,
                                            platform::Handle& file) {
  file = holdError == platform::kNoError ? 0x5cu : 0;
  calls_.push_back(std::string("hold ") + path + ": " +
                   ErrorOrValue(holdError, Hex(0x5cu)));
  return holdError;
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
  if (error == platform::kNoError) {
    file = nextQuery_;
    nextQuery_ += 4;
    queried_[file] = path;
  }
  calls_.push_back(std::string("query ") + path + ": " +
                   ErrorOrValue(error, Hex(static_cast<std::uint32_t>(file))));
  return error;
}

std::uint32_t FakePlatform::FinalPathOfHandle(platform::Handle file,
                                              char* buffer, std::uint32_t size,
                                              platform::WinError& error) {
  std::memset(buffer, kScribble, size);
  std::string path = queried_.count(file) != 0 ? queried_[file] : "";
  auto found = finals.find(path);
  std::string final;
  error = platform::kNoError;
  if (found != finals.end() && !found->second.path.empty()) {
    final = found->second.path;
  } else {
    final = "\\\\?\\" + path;
    if (final.size() > 7 && (final.back() == '\\' || final.back() == '/'))
      final.pop_back();
  }
  if (found != finals.end())
    error = found->second.error;
  std::uint32_t result = 0;
  auto length = static_cast<std::uint32_t>(final.size());
  if (queried_.count(file) == 0)
    error = kRegInvalidHandle;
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
  auto found = finals.find(queried_.count(file) != 0 ? queried_[file] : "");
  links = found != finals.end() ? found->second.links : 1;
  calls_.push_back("links " + Hex(static_cast<std::uint32_t>(file)) + ": " +
                   std::to_string(links));
  return platform::kNoError;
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
