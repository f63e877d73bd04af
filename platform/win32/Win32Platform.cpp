#include "platform/win32/Win32Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {
namespace {

HKEY ToHkey(RegKey key) { return reinterpret_cast<HKEY>(key); }

FILETIME ToFiletime(std::uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

std::uint64_t FromFiletime(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
         ft.dwLowDateTime;
}

// Closes a search handle however the search ends.
class FindHandle {
public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  ~FindHandle() {
    if (Valid())
      FindClose(handle_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
  HANDLE handle_;
};

} // namespace

std::int32_t Win32Platform::OpenRegKey(RegKey parent, const char* subkey,
                                       std::uint32_t access, RegKey& key) {
  HKEY opened = nullptr;
  LONG status = RegOpenKeyExA(ToHkey(parent), subkey, 0, access, &opened);
  key = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(opened) : 0;
  return status;
}

std::int32_t Win32Platform::QueryRegValue(RegKey key, const char* name,
                                          std::uint32_t* type,
                                          unsigned char* data,
                                          std::uint32_t* size) {
  DWORD valueType = 0;
  DWORD valueSize = size != nullptr ? *size : 0;
  LONG status = RegQueryValueExA(ToHkey(key), name, nullptr, &valueType, data,
                                 size != nullptr ? &valueSize : nullptr);
  if (type != nullptr)
    *type = valueType;
  if (size != nullptr)
    *size = valueSize;
  return status;
}

std::int32_t Win32Platform::CloseRegKey(RegKey key) {
  return RegCloseKey(ToHkey(key));
}

bool Win32Platform::FindFirstEntry(const char* pattern, FoundEntry& entry) {
  WIN32_FIND_DATAA data;
  FindHandle search(FindFirstFileA(pattern, &data));
  if (!search.Valid())
    return false;
  entry.attributes = data.dwFileAttributes;
  entry.lastWriteTime = FromFiletime(data.ftLastWriteTime);
  return true;
}

bool Win32Platform::ToLocalFileTime(std::uint64_t utc, std::uint64_t& local) {
  FILETIME in = ToFiletime(utc);
  FILETIME out;
  if (!FileTimeToLocalFileTime(&in, &out))
    return false;
  local = FromFiletime(out);
  return true;
}

bool Win32Platform::ToDosDateTime(std::uint64_t local, std::uint16_t& date,
                                  std::uint16_t& time) {
  FILETIME in = ToFiletime(local);
  WORD dosDate = 0;
  WORD dosTime = 0;
  if (!FileTimeToDosDateTime(&in, &dosDate, &dosTime))
    return false;
  date = dosDate;
  time = dosTime;
  return true;
}

std::string Win32Platform::RawCommandLine() {
  const char* line = GetCommandLineA();
  return line != nullptr ? std::string(line) : std::string();
}

std::uint32_t Win32Platform::OwnModuleFileName(char* buffer,
                                               std::uint32_t size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

std::uint32_t Win32Platform::ExpandPath(const char* path, std::uint32_t size,
                                        char* buffer) {
  return GetFullPathNameA(path, size, buffer, nullptr);
}

bool Win32Platform::IsLeadByte(unsigned char byte) {
  return IsDBCSLeadByte(byte) != FALSE;
}

bool Win32Platform::CopyFileTo(const char* source, const char* destination,
                               bool failIfExists) {
  return CopyFileA(source, destination, failIfExists ? TRUE : FALSE) != FALSE;
}

int Win32Platform::ShowMessageBox(const char* text, const char* caption,
                                  std::uint32_t style) {
  return MessageBoxA(nullptr, text, caption, style);
}

std::uintptr_t Win32Platform::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

} // namespace platform
