#include "platform/win32/Win32Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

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
static_assert(kWaitTimeout == WAIT_TIMEOUT, "");
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS, "");
static_assert(kErrorFileExists == ERROR_FILE_EXISTS, "");
static_assert(kErrorDiskFull == ERROR_DISK_FULL, "");
static_assert(kErrorCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED, "");
static_assert(kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT, "");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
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

WinError CreateHandle(const char* path, DWORD access, DWORD share,
                      DWORD disposition, DWORD flags, Handle& file) {
  HANDLE opened =
      CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
  file = opened != INVALID_HANDLE_VALUE ? reinterpret_cast<Handle>(opened) : 0;
  return file != 0 ? kNoError : LastError();
}

WinError OpenFile(const char* path, DWORD access, DWORD share, DWORD flags,
                  Handle& file) {
  return CreateHandle(path, access, share, OPEN_EXISTING, flags, file);
}

HANDLE ToHandle(Handle file) { return reinterpret_cast<HANDLE>(file); }

// SetFileInformationByHandle, Vista and later: ERROR_CALL_NOT_IMPLEMENTED
// where the system has none.
WinError SetInformation(Handle file, FILE_INFO_BY_HANDLE_CLASS kind,
                        void* information, DWORD size) {
  using SetFileInformationByHandleFn =
      BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  auto set = LoadedEntry<SetFileInformationByHandleFn>(
      "kernel32.dll", "SetFileInformationByHandle");
  if (set == nullptr)
    return kErrorCallNotImplemented;
  return ErrorUnless(set(ToHandle(file), kind, information, size));
}

// Where a FILE_RENAME_INFO's name begins.
constexpr std::size_t kRenameNameOffset = offsetof(FILE_RENAME_INFO, FileName);
// The longest path Windows takes, in UTF-16 units.
constexpr std::size_t kLongestPathUnits = 32767;

// A string the call writes into a buffer of size bytes and whose length it
// returns, or 0 on failure; a length that fills the buffer may be cut.
template <class Call> bool BoundedString(Call call, std::string& text) {
  char buffer[kPathBuffer];
  UINT length = call(buffer, static_cast<UINT>(sizeof buffer));
  if (length == 0 || length >= sizeof buffer)
    return false;
  text.assign(buffer, length);
  return true;
}

// A string value of HKEY_LOCAL_MACHINE's 64-bit view, up to its first NUL.
bool MachineString(const char* subkey, const char* name, std::string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  unsigned char data[kPathBuffer];
  DWORD size = sizeof data;
  DWORD type = 0;
  LONG status = RegQueryValueExA(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) ||
      size > sizeof data)
    return false;
  std::size_t end = 0;
  while (end < size && data[end] != 0)
    ++end;
  text.assign(reinterpret_cast<const char*>(data), end);
  return !text.empty();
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

bool Win32Platform::SameWideIgnoringCase(const char16_t* a,
                                         std::size_t aLength,
                                         const char16_t* b,
                                         std::size_t bLength) {
  if (aLength > static_cast<std::size_t>(INT_MAX) ||
      bLength > static_cast<std::size_t>(INT_MAX))
    return false;
  auto wa = reinterpret_cast<const wchar_t*>(a);
  auto wb = reinterpret_cast<const wchar_t*>(b);
  int na = static_cast<int>(aLength);
  int nb = static_cast<int>(bLength);
  // As the file system compares names; Vista and later.
  using CompareStringOrdinalFn = int(WINAPI*)(LPCWSTR, int, LPCWSTR, int, BOOL);
  auto ordinal = LoadedEntry<CompareStringOrdinalFn>("kernel32.dll",
                                                     "CompareStringOrdinal");
  if (ordinal != nullptr)
    return ordinal(wa, na, wb, nb, TRUE) == CSTR_EQUAL;
  return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, wa, na, wb, nb) ==
         CSTR_EQUAL;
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

std::uint32_t Win32Platform::PollObject(Handle handle) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0);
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

WinError Win32Platform::OpenForWriting(const char* path) {
  Handle file = 0;
  WinError error = OpenFile(path, GENERIC_WRITE, kShareAll, 0, file);
  if (file != 0)
    CloseHandle(reinterpret_cast<HANDLE>(file));
  return error;
}

WinError Win32Platform::StartElevated(const char* file, const char* parameters,
                                      Handle owner, Handle& process) {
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
  // The prompt comes to the front for a window of the foreground process.
  start.hwnd = reinterpret_cast<HWND>(owner);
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

WinError Win32Platform::OpenToHold(const char* path, Handle& file) {
  return OpenFile(path, GENERIC_READ, FILE_SHARE_READ, 0, file);
}

WinError Win32Platform::OpenToQuery(const char* path, Handle& file) {
  return OpenFile(path, FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_FLAG_BACKUP_SEMANTICS, file);
}

std::uint32_t Win32Platform::FinalPathOfHandle(Handle file, char* buffer,
                                               std::uint32_t size,
                                               WinError& error) {
  using GetFinalPathNameByHandleAFn = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
  auto finalPath = LoadedEntry<GetFinalPathNameByHandleAFn>(
      "kernel32.dll", "GetFinalPathNameByHandleA");
  if (finalPath == nullptr) {
    error = ERROR_CALL_NOT_IMPLEMENTED;
    return 0;
  }
  DWORD length = finalPath(reinterpret_cast<HANDLE>(file), buffer, size,
                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  error = length != 0 ? kNoError : LastError();
  return length;
}

WinError Win32Platform::LinkCountOf(Handle file, std::uint32_t& links) {
  BY_HANDLE_FILE_INFORMATION info = {};
  WinError error = ErrorUnless(
      GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &info));
  links = info.nNumberOfLinks;
  return error;
}

WinError Win32Platform::CreateNewFile(const char* path,
                                      std::uint32_t attributes,
                                      bool temporary, Handle& file) {
  // Only the attributes a new file is meant to take: no flag slips in.
  DWORD flags = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) |
                FILE_FLAG_OPEN_REPARSE_POINT;
  if (temporary)
    flags |= FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  return CreateHandle(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                      CREATE_NEW, flags, file);
}

WinError Win32Platform::OpenToWrite(const char* path, Handle& file) {
  // CreateFile adds FILE_READ_ATTRIBUTES itself: the handle can be asked
  // its facts.
  return OpenFile(path, GENERIC_WRITE, kShareAll, 0, file);
}

WinError Win32Platform::OpenNameItself(const char* path, Handle& file) {
  return OpenFile(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  kShareAll,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                  file);
}

WinError Win32Platform::FactsOfHandle(Handle file, FileFacts& facts) {
  facts = FileFacts();
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(ToHandle(file), &info) == FALSE)
    return LastError();
  facts.attributes = info.dwFileAttributes;
  facts.links = info.nNumberOfLinks;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
               info.nFileSizeLow;
  return kNoError;
}

WinError Win32Platform::ReadFrom(Handle file, unsigned char* buffer,
                                 std::uint32_t size, std::uint32_t& read) {
  DWORD got = 0;
  WinError error =
      ErrorUnless(ReadFile(ToHandle(file), buffer, size, &got, nullptr));
  read = error == kNoError ? got : 0;
  return error;
}

WinError Win32Platform::WriteTo(Handle file, const unsigned char* data,
                                std::uint32_t size) {
  // A file on a disk takes all or fails; should a write take less, the rest
  // is asked again, and one that takes nothing is a full disk.
  while (size > 0) {
    DWORD written = 0;
    if (WriteFile(ToHandle(file), data, size, &written, nullptr) == FALSE)
      return LastError();
    if (written == 0 || written > size)
      return kErrorDiskFull;
    data += written;
    size -= written;
  }
  return kNoError;
}

WinError Win32Platform::Rewind(Handle file) {
  LARGE_INTEGER start = {};
  return ErrorUnless(SetFilePointerEx(ToHandle(file), start, nullptr,
                                      FILE_BEGIN));
}

WinError Win32Platform::EndFileHere(Handle file) {
  return ErrorUnless(SetEndOfFile(ToHandle(file)));
}

WinError Win32Platform::FlushHandle(Handle file) {
  return ErrorUnless(FlushFileBuffers(ToHandle(file)));
}

WinError Win32Platform::RenameHandle(Handle file, const char* path,
                                     bool replace) {
  std::size_t length = std::strlen(path);
  if (length == 0)
    return ERROR_INVALID_NAME;
  if (length > kLongestPathUnits)
    return kErrorFilenameExcedRange;
  int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path,
                                  static_cast<int>(length), nullptr, 0);
  if (units <= 0)
    return LastError();
  if (static_cast<std::size_t>(units) > kLongestPathUnits)
    return kErrorFilenameExcedRange;
  // FILE_RENAME_INFO ends in the name: the storage is sized for it, and
  // made of elements aligned as the structure wants.
  std::size_t bytes = kRenameNameOffset +
                      (static_cast<std::size_t>(units) + 1) * sizeof(WCHAR);
  if (bytes < sizeof(FILE_RENAME_INFO))
    bytes = sizeof(FILE_RENAME_INFO);
  std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) /
                                     sizeof(std::uint64_t));
  static_assert(alignof(FILE_RENAME_INFO) <= alignof(std::uint64_t), "");
  auto* info = new (storage.data()) FILE_RENAME_INFO();
  auto* wide = reinterpret_cast<WCHAR*>(
      reinterpret_cast<unsigned char*>(storage.data()) + kRenameNameOffset);
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path,
                          static_cast<int>(length), wide, units) != units)
    return LastError();
  wide[units] = L'\0';
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(units) * sizeof(WCHAR);
  // The NUL counted in the size too: Wine reads the name up to it.
  return SetInformation(file, FileRenameInfo, info,
                        static_cast<DWORD>(bytes));
}

WinError Win32Platform::DeleteByHandle(Handle file) {
  FileFacts facts;
  WinError error = FactsOfHandle(file, facts);
  if (error != kNoError)
    return error;
  if ((facts.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // Times of 0 are left as they are.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes =
        facts.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    error = SetInformation(file, FileBasicInfo, &basic, sizeof basic);
    if (error != kNoError)
      return error;
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetInformation(file, FileDispositionInfo, &disposition,
                        sizeof disposition);
}

WinError Win32Platform::FreeSpaceAt(const char* folder,
                                    std::uint64_t& available) {
  ULARGE_INTEGER free = {};
  WinError error =
      ErrorUnless(GetDiskFreeSpaceExA(folder, &free, nullptr, nullptr));
  available = error == kNoError ? free.QuadPart : 0;
  return error;
}

std::uint32_t Win32Platform::TempFolderPath(char* buffer, std::uint32_t size) {
  return GetTempPathA(size, buffer);
}

bool Win32Platform::SystemFolder(Folder folder, std::string& path) {
  path.clear();
  switch (folder) {
  case Folder::Windows:
    return BoundedString(
        [](char* buffer, UINT size) { return GetWindowsDirectoryA(buffer, size); },
        path);
  case Folder::SystemWindows:
    return BoundedString(
        [](char* buffer, UINT size) {
          return GetSystemWindowsDirectoryA(buffer, size);
        },
        path);
  case Folder::ProgramFiles64:
    return MachineString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                         "ProgramW6432Dir", path);
  case Folder::CommonFiles64:
    return MachineString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                         "CommonW6432Dir", path);
  default:
    break;
  }
  int csidl = 0;
  switch (folder) {
  case Folder::ProgramFiles: csidl = CSIDL_PROGRAM_FILES; break;
  case Folder::ProgramFilesX86: csidl = CSIDL_PROGRAM_FILESX86; break;
  case Folder::CommonFiles: csidl = CSIDL_PROGRAM_FILES_COMMON; break;
  case Folder::CommonFilesX86: csidl = CSIDL_PROGRAM_FILES_COMMONX86; break;
  case Folder::ProgramData: csidl = CSIDL_COMMON_APPDATA; break;
  case Folder::CommonStartup: csidl = CSIDL_COMMON_STARTUP; break;
  default: return false;
  }
  using SHGetFolderPathAFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPSTR);
  SystemLibrary shell32("shell32.dll");
  auto getFolderPath = shell32.Entry<SHGetFolderPathAFn>("SHGetFolderPathA");
  if (getFolderPath == nullptr)
    return false;
  // It writes at most MAX_PATH characters; the buffer holds them in UTF-8.
  char buffer[kPathBuffer] = {};
  if (getFolderPath(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK)
    return false;
  buffer[sizeof buffer - 1] = '\0';
  path = buffer;
  return !path.empty();
}

bool Win32Platform::RandomBytes(unsigned char* buffer, std::uint32_t size) {
  // RtlGenRandom, exported by advapi32 under this name since XP.
  using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
  auto random = LoadedEntry<RtlGenRandomFn>("advapi32.dll", "SystemFunction036");
  return random != nullptr && random(buffer, size) != FALSE;
}

WinError Win32Platform::CreateSharedWord(const char* name, Handle& mapping) {
  // Only ERROR_ALREADY_EXISTS tells a found mapping from a new one.
  SetLastError(ERROR_SUCCESS);
  HANDLE made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                   PAGE_READWRITE, 0, sizeof(DWORD), name);
  WinError error = made != nullptr ? GetLastError() : LastError();
  mapping = 0;
  if (made == nullptr)
    return error;
  // Somebody made it first: not ours to trust.
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(made);
    return kErrorAlreadyExists;
  }
  mapping = reinterpret_cast<Handle>(made);
  return kNoError;
}

WinError Win32Platform::ReadSharedWord(Handle mapping, std::uint32_t& value) {
  value = 0;
  void* view = MapViewOfFile(reinterpret_cast<HANDLE>(mapping), FILE_MAP_READ,
                             0, 0, sizeof(DWORD));
  if (view == nullptr)
    return LastError();
  value = *static_cast<volatile DWORD*>(view);
  UnmapViewOfFile(view);
  return kNoError;
}

WinError Win32Platform::WriteSharedWord(const char* name, std::uint32_t value) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr)
    return LastError();
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
  WinError error = view != nullptr ? kNoError : LastError();
  if (view != nullptr) {
    *static_cast<volatile DWORD*>(view) = value;
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return error;
}

Handle Win32Platform::MakeForegroundWindow(const char* caption) {
  // No size, in the middle of the screen, where the prompt is drawn.
  HWND window = CreateWindowExA(
      0, "STATIC", caption, WS_POPUP | WS_VISIBLE,
      GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0,
      0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (window != nullptr)
    SetForegroundWindow(window);
  return reinterpret_cast<Handle>(window);
}

void Win32Platform::DestroyWindowOf(Handle window) {
  DestroyWindow(reinterpret_cast<HWND>(window));
}

bool Win32Platform::RaiseDialog(const char* caption) {
  HWND box = FindWindowA("#32770", caption);
  if (box == nullptr)
    return false;
  // Refused where Windows does not let this process take the foreground,
  // or the box is a run's with more rights.
  SetForegroundWindow(box);
  return true;
}

int Win32Platform::ShowMessageBox(const char* text, const char* caption,
                                  std::uint32_t style) {
  return MessageBoxA(nullptr, text, caption, style);
}

std::uintptr_t Win32Platform::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

} // namespace platform
