#include "platform/win32/Win32Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>

#include <objbase.h>
#include <shellapi.h>

#include "platform/win32/DllSearch.h"

namespace platform {

// The constants the portable side copies, as <windows.h> has them.
static_assert(kRegSuccess == ERROR_SUCCESS, "");
static_assert(kRegMoreData == ERROR_MORE_DATA, "");
static_assert(kRegSz == REG_SZ, "");
static_assert(kRegExpandSz == REG_EXPAND_SZ, "");
static_assert(kKeyRead == KEY_READ, "");
static_assert(kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "");
static_assert(kFileAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "");
static_assert(kFileAttributeHidden == FILE_ATTRIBUTE_HIDDEN, "");
static_assert(kFileAttributeSystem == FILE_ATTRIBUTE_SYSTEM, "");
static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "");
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL, "");
static_assert(kMoveFileReplaceExisting == MOVEFILE_REPLACE_EXISTING, "");
static_assert(kMoveFileWriteThrough == MOVEFILE_WRITE_THROUGH, "");
static_assert(kFileShareRead == FILE_SHARE_READ, "");
static_assert(kFileShareWrite == FILE_SHARE_WRITE, "");
static_assert(kFileShareDelete == FILE_SHARE_DELETE, "");
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND, "");
static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND, "");
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED, "");
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION, "");
static_assert(kErrorLockViolation == ERROR_LOCK_VIOLATION, "");
static_assert(kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE, "");
static_assert(kErrorGenFailure == ERROR_GEN_FAILURE, "");
static_assert(kWaitObject0 == WAIT_OBJECT_0, "");
static_assert(kWaitAbandoned == WAIT_ABANDONED, "");
static_assert(kTokenElevationTypeDefault == TokenElevationTypeDefault, "");
static_assert(kTokenElevationTypeFull == TokenElevationTypeFull, "");
static_assert(kTokenElevationTypeLimited == TokenElevationTypeLimited, "");
static_assert(kErrorCancelled == ERROR_CANCELLED, "");
static_assert(kMbOk == MB_OK, "");
static_assert(kMbIconError == MB_ICONERROR, "");
static_assert(kMbIconInformation == MB_ICONINFORMATION, "");
static_assert(kMbTaskModal == MB_TASKMODAL, "");
static_assert(kMaxPath == MAX_PATH, "");
// UTF-16 text is handed to the wide calls as it is.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "");

namespace {

// HKEY_CURRENT_USER is a cast to a pointer, which no static_assert can
// compare; the root is named here instead.
HKEY ToHkey(RegKey key) {
  return key == kCurrentUser ? HKEY_CURRENT_USER : reinterpret_cast<HKEY>(key);
}

// The error of a call that reported failure. A failure must never read as
// success, even where Windows left the last error at 0.
WinError LastError() {
  DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : kErrorGenFailure;
}

WinError ErrorUnless(BOOL succeeded) {
  return succeeded != FALSE ? kNoError : LastError();
}

// Closes a file handle however the scope is left.
class FileHandle {
public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (IsOpen())
      CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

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

WinError Win32Platform::FileAttributes(const char* path,
                                       std::uint32_t& attributes) {
  attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES ? kNoError : LastError();
}

WinError Win32Platform::SetFileAttributesTo(const char* path,
                                            std::uint32_t attributes) {
  return ErrorUnless(SetFileAttributesA(path, attributes));
}

WinError Win32Platform::DeleteFileAt(const char* path) {
  return ErrorUnless(DeleteFileA(path));
}

WinError Win32Platform::FlushFileAt(const char* path, std::uint32_t share) {
  FileHandle file(CreateFileA(path, GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  if (!file.IsOpen())
    return LastError();
  if (FlushFileBuffers(file.Get()) == FALSE)
    return LastError();
  // Written through: a close that fails here has lost nothing.
  return kNoError;
}

WinError Win32Platform::FileAttributesAndSize(const char* path,
                                              std::uint32_t& attributes,
                                              std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  attributes = kInvalidFileAttributes;
  size = 0;
  if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) == FALSE)
    return LastError();
  attributes = data.dwFileAttributes;
  size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
         data.nFileSizeLow;
  return kNoError;
}

bool Win32Platform::WideOf(const std::string& text, std::u16string& wide) {
  wide.clear();
  if (text.empty())
    return true;
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  int length = static_cast<int>(text.size());
  // Invalid bytes refused rather than turned into U+FFFD, which would count
  // as one unit whatever they were.
  int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                  length, nullptr, 0);
  if (units <= 0)
    return false;
  std::u16string converted(static_cast<std::size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length,
                          reinterpret_cast<wchar_t*>(&converted[0]),
                          units) != units)
    return false;
  wide.swap(converted);
  return true;
}

namespace {

using CompareStringOrdinalFn = int(WINAPI*)(LPCWSTR, int, LPCWSTR, int, BOOL);

// Vista and later; looked up so that XP still starts the program.
CompareStringOrdinalFn CompareStringOrdinalEntry() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC entry =
      kernel != nullptr ? GetProcAddress(kernel, "CompareStringOrdinal")
                        : nullptr;
  return entry != nullptr ? reinterpret_cast<CompareStringOrdinalFn>(
                                reinterpret_cast<void (*)(void)>(entry))
                          : nullptr;
}

} // namespace

bool Win32Platform::SameWideIgnoringCase(const char16_t* a,
                                         std::size_t aLength,
                                         const char16_t* b,
                                         std::size_t bLength) {
  if (aLength > static_cast<std::size_t>(INT_MAX) ||
      bLength > static_cast<std::size_t>(INT_MAX))
    return false;
  auto wa = reinterpret_cast<LPCWSTR>(a);
  auto wb = reinterpret_cast<LPCWSTR>(b);
  int la = static_cast<int>(aLength);
  int lb = static_cast<int>(bLength);
  static const CompareStringOrdinalFn ordinal = CompareStringOrdinalEntry();
  if (ordinal != nullptr)
    return ordinal(wa, la, wb, lb, TRUE) == CSTR_EQUAL;
  // XP: the invariant locale, which upper-cases as the file system does for
  // all but a few characters.
  return CompareStringW(MAKELCID(MAKELANGID(LANG_INVARIANT, SUBLANG_NEUTRAL),
                                 SORT_DEFAULT),
                        NORM_IGNORECASE, wa, la, wb, lb) == CSTR_EQUAL;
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

WinError Win32Platform::CopyFileTo(const char* source,
                                   const char* destination,
                                   bool failIfExists) {
  return ErrorUnless(
      CopyFileA(source, destination, failIfExists ? TRUE : FALSE));
}

WinError Win32Platform::MoveFileTo(const char* source, const char* destination,
                                   std::uint32_t flags) {
  return ErrorUnless(MoveFileExA(source, destination, flags));
}

void Win32Platform::Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

Handle Win32Platform::CreateNamedMutex(const char* name, WinError& error) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  error = mutex != nullptr ? kNoError : LastError();
  return reinterpret_cast<Handle>(mutex);
}

Handle Win32Platform::OpenNamedMutex(const char* name) {
  return reinterpret_cast<Handle>(OpenMutexA(SYNCHRONIZE, FALSE, name));
}

std::uint32_t Win32Platform::WaitForObject(Handle handle) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
}

void Win32Platform::ReleaseMutexOf(Handle handle) {
  ReleaseMutex(reinterpret_cast<HANDLE>(handle));
}

void Win32Platform::CloseHandleOf(Handle handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

WinError Win32Platform::ElevationType(std::uint32_t& type) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE)
    return LastError();
  TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
  DWORD size = 0;
  // Windows XP and 2003 know no such class: ERROR_INVALID_PARAMETER.
  WinError error = ErrorUnless(GetTokenInformation(
      token, TokenElevationType, &elevation, sizeof elevation, &size));
  CloseHandle(token);
  type = static_cast<std::uint32_t>(elevation);
  return error;
}

WinError Win32Platform::ProbeNewFile(const char* path) {
  FileHandle file(CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr));
  return file.IsOpen() ? kNoError : LastError();
}

WinError Win32Platform::StartElevated(const char* file, const char* parameters,
                                      Handle& process) {
  process = 0;
  using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
  using CoUninitializeFn = void(WINAPI*)();
  using ShellExecuteExAFn = BOOL(WINAPI*)(SHELLEXECUTEINFOA*);
  SystemLibrary ole32("ole32.dll");
  SystemLibrary shell32("shell32.dll");
  auto coInitializeEx = ole32.Entry<CoInitializeExFn>("CoInitializeEx");
  auto coUninitialize = ole32.Entry<CoUninitializeFn>("CoUninitialize");
  auto shellExecuteEx = shell32.Entry<ShellExecuteExAFn>("ShellExecuteExA");
  if (coInitializeEx == nullptr || coUninitialize == nullptr ||
      shellExecuteEx == nullptr)
    return kErrorGenFailure;

  // As ShellExecuteEx asks: the shell may hand the start to COM objects.
  HRESULT com = coInitializeEx(nullptr, COINIT_APARTMENTTHREADED |
                                            COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOA start = {};
  start.cbSize = sizeof start;
  // NO_UI: a failed start is told by the installer's own notices, not by a
  // box of the shell's.
  start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  start.lpVerb = "runas";
  start.lpFile = file;
  start.lpParameters = parameters;
  start.nShow = SW_SHOWNORMAL;
  WinError error = ErrorUnless(shellExecuteEx(&start));
  if (SUCCEEDED(com))
    coUninitialize();
  if (error == kNoError)
    process = reinterpret_cast<Handle>(start.hProcess);
  return error;
}

WinError Win32Platform::ProcessExitCode(Handle process, std::uint32_t& code) {
  DWORD exitCode = 0;
  WinError error = ErrorUnless(
      GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &exitCode));
  code = exitCode;
  return error;
}

int Win32Platform::ShowMessageBox(const char* text, const char* caption,
                                  std::uint32_t style) {
  return MessageBoxA(nullptr, text, caption, style);
}

std::uintptr_t Win32Platform::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

} // namespace platform
