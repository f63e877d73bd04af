#include "platform/win32/Win32Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

// The constants the portable side copies, as <windows.h> has them.
static_assert(kRegSuccess == ERROR_SUCCESS, "");
static_assert(kRegMoreData == ERROR_MORE_DATA, "");
static_assert(kRegSz == REG_SZ, "");
static_assert(kRegExpandSz == REG_EXPAND_SZ, "");
static_assert(kKeyRead == KEY_READ, "");
static_assert(kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "");
static_assert(kFileAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "");
static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "");
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL, "");
static_assert(kMoveFileReplaceExisting == MOVEFILE_REPLACE_EXISTING, "");
static_assert(kMbOk == MB_OK, "");
static_assert(kMbIconError == MB_ICONERROR, "");
static_assert(kMbIconInformation == MB_ICONINFORMATION, "");
static_assert(kMbTaskModal == MB_TASKMODAL, "");
static_assert(kMaxPath == MAX_PATH, "");

namespace {

// HKEY_CURRENT_USER is a cast to a pointer, which no static_assert can
// compare; the root is named here instead.
HKEY ToHkey(RegKey key) {
  return key == kCurrentUser ? HKEY_CURRENT_USER : reinterpret_cast<HKEY>(key);
}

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

std::uint32_t Win32Platform::FileAttributes(const char* path) {
  return GetFileAttributesA(path);
}

bool Win32Platform::SetFileAttributesTo(const char* path,
                                        std::uint32_t attributes) {
  return SetFileAttributesA(path, attributes) != FALSE;
}

bool Win32Platform::DeleteFileAt(const char* path) {
  return DeleteFileA(path) != FALSE;
}

std::string Win32Platform::RawCommandLine() {
  const char* line = GetCommandLineA();
  return line != nullptr ? std::string(line) : std::string();
}

std::uint32_t Win32Platform::OwnModuleFileName(char* buffer,
                                               std::uint32_t size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

std::uint32_t Win32Platform::FullPathOf(const char* path, std::uint32_t size,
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

bool Win32Platform::MoveFileTo(const char* source, const char* destination,
                               std::uint32_t flags) {
  return MoveFileExA(source, destination, flags) != FALSE;
}

int Win32Platform::ShowMessageBox(const char* text, const char* caption,
                                  std::uint32_t style) {
  return MessageBoxA(nullptr, text, caption, style);
}

std::uintptr_t Win32Platform::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

} // namespace platform
