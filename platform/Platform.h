// The one interface between the installer and the operating system.
//
// The installer and the portable run-time pieces beside this header never call
// the OS directly: they go through the Platform installed with InstallPlatform.
// win32/ implements it with the ANSI Windows API; the tests install a fake.
// Each operation mirrors one Windows call closely enough that the callers keep
// the Windows rules (buffer sizes, truncation results, status codes) in view.
// None is named as the call it wraps: <windows.h> defines most of those names
// as macros (CopyFile to CopyFileA or CopyFileW, and so on), which would
// rename these functions in every file that includes it.
#ifndef QLI_PLATFORM_PLATFORM_H
#define QLI_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Registry key handle; the predefined root uses Windows' own value.
using RegKey = std::uintptr_t;
constexpr RegKey kCurrentUser = 0x80000001u;

// Registry status codes, value types and access mask, as Windows numbers
// them.
constexpr std::int32_t kRegSuccess = 0;
constexpr std::int32_t kRegMoreData = 234;
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kKeyRead = 0x20019u;

// Windows' error codes (GetLastError) that the installer decides on; 0 is
// success. Every file call below that can fail hands its code back.
using WinError = std::uint32_t;
constexpr WinError kNoError = 0;
constexpr WinError kErrorFileNotFound = 2;
constexpr WinError kErrorPathNotFound = 3;
constexpr WinError kErrorAccessDenied = 5;
constexpr WinError kErrorSharingViolation = 32;
constexpr WinError kErrorLockViolation = 33;
constexpr WinError kErrorFileExists = 80;
constexpr WinError kErrorAlreadyExists = 183;
constexpr WinError kErrorDiskFull = 112;
// A call the running Windows does not have (before Vista: the calls by
// handle below that are looked up at run time).
constexpr WinError kErrorCallNotImplemented = 120;
// A path or a name past Windows' limits.
constexpr WinError kErrorFilenameExcedRange = 206;
// What a failed call reports when Windows left no code of its own.
constexpr WinError kErrorGenFailure = 31;

// Nothing under the name (the file, or a folder on its way, is missing).
constexpr bool IsGone(WinError error) {
  return error == kErrorFileNotFound || error == kErrorPathNotFound;
}

// File attributes, MoveFileEx's flags and CreateFile's share modes.
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr std::uint32_t kFileAttributeReadOnly = 0x1u;
constexpr std::uint32_t kFileAttributeHidden = 0x2u;
constexpr std::uint32_t kFileAttributeSystem = 0x4u;
constexpr std::uint32_t kFileAttributeDirectory = 0x10u;
constexpr std::uint32_t kFileAttributeNormal = 0x80u;
constexpr std::uint32_t kMoveFileReplaceExisting = 0x1u;
constexpr std::uint32_t kMoveFileWriteThrough = 0x8u;
constexpr std::uint32_t kFileShareRead = 0x1u;
constexpr std::uint32_t kFileShareWrite = 0x2u;
constexpr std::uint32_t kFileShareDelete = 0x4u;
constexpr std::uint32_t kFileAttributeReparsePoint = 0x400u;
// The files are opened sharing everything where a holder of the file (a
// running Quillfen, a scanner) must not be refused by us.
constexpr std::uint32_t kShareAll =
    kFileShareRead | kFileShareWrite | kFileShareDelete;

// Mutex and process handles, and WaitForSingleObject's answers that mean
// "ours now" for a mutex.
using Handle = std::uintptr_t;
constexpr std::uint32_t kWaitObject0 = 0x0u;
constexpr std::uint32_t kWaitAbandoned = 0x80u;
constexpr std::uint32_t kWaitTimeout = 0x102u;

// Token elevation types (TOKEN_ELEVATION_TYPE), and the error of a start the
// user declined at the consent prompt.
constexpr std::uint32_t kTokenElevationTypeDefault = 1;
constexpr std::uint32_t kTokenElevationTypeFull = 2;
constexpr std::uint32_t kTokenElevationTypeLimited = 3;
constexpr WinError kErrorCancelled = 1223;

// Message box styles.
constexpr std::uint32_t kMbOk = 0x0u;
constexpr std::uint32_t kMbIconError = 0x10u;
constexpr std::uint32_t kMbIconInformation = 0x40u;
constexpr std::uint32_t kMbTaskModal = 0x2000u;

// MAX_PATH counts characters, not bytes: with UTF-8 as the ANSI code page a
// UTF-16 unit takes up to 3 bytes, so a path under MAX_PATH characters takes
// up to kMaxPathBytes, and path buffers hold kPathBuffer.
constexpr std::uint32_t kMaxPath = 260;
constexpr std::uint32_t kMaxPathBytes = 3 * (kMaxPath - 1);
constexpr std::uint32_t kPathBuffer = 3 * kMaxPath + 1;

class Platform {
public:
  virtual ~Platform() = default;

  // RegOpenKeyExA(parent, subkey, 0, access, &key); never creates the key.
  virtual std::int32_t OpenRegKey(RegKey parent, const char* subkey,
                                  std::uint32_t access, RegKey& key) = 0;
  // RegQueryValueExA(key, name, NULL, type, data, size). With data null only
  // type and size are asked for. A buffer smaller than the data gives
  // kRegMoreData and nothing written to it.
  virtual std::int32_t QueryRegValue(RegKey key, const char* name,
                                     std::uint32_t* type, unsigned char* data,
                                     std::uint32_t* size) = 0;
  virtual std::int32_t CloseRegKey(RegKey key) = 0;

  // GetFileAttributesA(path): kNoError and the attributes, or the error
  // and kInvalidFileAttributes.
  virtual WinError FileAttributes(const char* path,
                                  std::uint32_t& attributes) = 0;
  // SetFileAttributesA(path, attributes).
  virtual WinError SetFileAttributesTo(const char* path,
                                       std::uint32_t attributes) = 0;
  // DeleteFileA(path). Success does not mean the name is gone: a file that
  // another process holds open stays until it is closed.
  virtual WinError DeleteFileAt(const char* path) = 0;
  // CreateFileA(path, GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL),
  // FlushFileBuffers, CloseHandle: the error of the open or of the flush.
  // The close's is not told: once flushed, a close that fails loses nothing.
  virtual WinError FlushFileAt(const char* path, std::uint32_t share) = 0;

  // GetFileAttributesExA(path, GetFileExInfoStandard): the attributes and the
  // whole 64-bit size, or the error.
  virtual WinError FileAttributesAndSize(const char* path,
                                         std::uint32_t& attributes,
                                         std::uint64_t& size) = 0;
  // MultiByteToWideChar(CP_ACP, ...): text's UTF-16 form; false when it does not convert.
  virtual bool WideOf(const std::string& text, std::u16string& wide) = 0;
  // CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL (looked up at run time; on
  // systems without it, CompareStringW with the invariant locale and NORM_IGNORECASE).
  virtual bool SameWideIgnoringCase(const char16_t* a, std::size_t aLength,
                                    const char16_t* b, std::size_t bLength) = 0;

  // GetCommandLineA.
  virtual std::string RawCommandLine() = 0;
  // GetModuleFileNameA(NULL, buffer, size): the length written without its
  // NUL; 0 on failure; size when the path was cut to fit.
  virtual std::uint32_t OwnModuleFileName(char* buffer, std::uint32_t size) = 0;
  // GetFullPathNameA(path, size, buffer, NULL): the length without its NUL
  // when it fits; the size needed, NUL included, when it does not; 0 on failure.
  virtual std::uint32_t FullPathOf(const char* path, std::uint32_t size,
                                   char* buffer) = 0;
  // IsDBCSLeadByte for the ANSI code page.
  virtual bool IsLeadByte(unsigned char byte) = 0;

  // CopyFileA(source, destination, failIfExists).
  virtual WinError CopyFileTo(const char* source, const char* destination,
                              bool failIfExists) = 0;
  // MoveFileExA(source, destination, flags).
  virtual WinError MoveFileTo(const char* source, const char* destination,
                              std::uint32_t flags) = 0;
  // Sleep(milliseconds).
  virtual void Pause(std::uint32_t milliseconds) = 0;

  // CreateMutexA(NULL, FALSE, name): the handle, or 0 and the error in error.
  virtual Handle CreateNamedMutex(const char* name, WinError& error) = 0;
  // OpenMutexA(SYNCHRONIZE, FALSE, name): the handle, or 0.
  virtual Handle OpenNamedMutex(const char* name) = 0;
  // WaitForSingleObject(handle, INFINITE), for a mutex or a process.
  virtual std::uint32_t WaitForObject(Handle handle) = 0;
  // WaitForSingleObject(handle, 0): kWaitTimeout when another holds it.
  virtual std::uint32_t PollObject(Handle handle) = 0;
  // ReleaseMutex(handle).
  virtual void ReleaseMutexOf(Handle handle) = 0;
  // CloseHandle(handle).
  virtual void CloseHandleOf(Handle handle) = 0;

  // GetTokenInformation(TokenElevationType) of the process's own token.
  virtual WinError ElevationType(std::uint32_t& type) = 0;
  // CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW,
  // FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL), closed at
  // once: whether the folder lets this user make a file, leaving none behind.
  virtual WinError ProbeNewFile(const char* path) = 0;
  // CreateFileA(path, GENERIC_WRITE, share all, NULL, OPEN_EXISTING, 0,
  // NULL), closed at once: whether this user may change the file. Nothing
  // is written.
  virtual WinError OpenForWriting(const char* path) = 0;
  // ShellExecuteExA with the verb "runas" (the consent prompt), the owner
  // window, the mask SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI, after
  // CoInitializeEx; shell32 and ole32 are loaded for it from System32 only.
  // The process handle may be 0 even on success.
  virtual WinError StartElevated(const char* file, const char* parameters,
                                 Handle owner, Handle& process) = 0;

  // CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
  // NULL): while the handle is open nobody can rename, delete or write the
  // file.
  virtual WinError OpenToHold(const char* path, Handle& file) = 0;
  // CreateFileA(path, FILE_READ_ATTRIBUTES, share all, NULL, OPEN_EXISTING,
  // FILE_FLAG_BACKUP_SEMANTICS, NULL): a file or a folder, links followed,
  // to ask what it really is.
  virtual WinError OpenToQuery(const char* path, Handle& file) = 0;
  // GetFinalPathNameByHandleA(file, buffer, size, 0), looked up at run time
  // (0 and ERROR_CALL_NOT_IMPLEMENTED before Vista). As Windows answers: the
  // length written, or the size needed when it does not fit; Vista and
  // Server 2008 count the NUL in both. 0 and the error on failure.
  virtual std::uint32_t FinalPathOfHandle(Handle file, char* buffer,
                                          std::uint32_t size,
                                          WinError& error) = 0;
  // GetFileInformationByHandle: the number of names the file has.
  virtual WinError LinkCountOf(Handle file, std::uint32_t& links) = 0;

  // --- Files by handle: judged once, then written through what was judged --
  // Each handle is closed with CloseHandleOf (OwnedHandle).
  //
  // CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL,
  // CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT (| FILE_FLAG_
  // DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY where temporary), NULL): a
  // new file that nobody else may open, or kErrorFileExists where anything
  // stands under the name, a link too (never followed to make its target).
  // attributes: FILE_ATTRIBUTE_HIDDEN and _SYSTEM, or 0 for normal.
  virtual WinError CreateNewFile(const char* path, std::uint32_t attributes,
                                 bool temporary, Handle& file) = 0;
  // CreateFileA(path, GENERIC_WRITE, share all, NULL, OPEN_EXISTING, 0,
  // NULL): an existing file, links followed, to be written where it stands.
  virtual WinError OpenToWrite(const char* path, Handle& file) = 0;
  // CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
  // share all, NULL,
  // OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
  // NULL): the name itself, a link as the link, to be judged and removed.
  virtual WinError OpenNameItself(const char* path, Handle& file) = 0;
  // GetFileInformationByHandle: the attributes, the number of names and the
  // size of an open file.
  struct FileFacts {
    std::uint32_t attributes = kInvalidFileAttributes;
    std::uint32_t links = 0;
    std::uint64_t size = 0;
  };
  virtual WinError FactsOfHandle(Handle file, FileFacts& facts) = 0;
  // ReadFile(file, buffer, size, &read, NULL): read 0 at the end.
  virtual WinError ReadFrom(Handle file, unsigned char* buffer,
                            std::uint32_t size, std::uint32_t& read) = 0;
  // WriteFile(file, data, size, &written, NULL): all of it, or an error (a
  // short write is kErrorDiskFull).
  virtual WinError WriteTo(Handle file, const unsigned char* data,
                           std::uint32_t size) = 0;
  // SetFilePointerEx(file, 0, NULL, FILE_BEGIN): reads and writes start
  // again from the first byte.
  virtual WinError Rewind(Handle file) = 0;
  // SetEndOfFile: the file ends where the last write did.
  virtual WinError EndFileHere(Handle file) = 0;
  // FlushFileBuffers(file).
  virtual WinError FlushHandle(Handle file) = 0;
  // SetFileInformationByHandle(file, FileRenameInfo, {ReplaceIfExists
  // replace, RootDirectory NULL, path}), looked up at run time: the open
  // file, wherever it lies, gets the full path path ("\\?\" allowed, any
  // length Windows takes). A bare name would not stay in the file's folder:
  // Windows takes it relative to the current directory.
  virtual WinError RenameHandle(Handle file, const char* path,
                                bool replace) = 0;
  // SetFileInformationByHandle(file, FileDispositionInfo, {TRUE}), looked
  // up at run time: the file (a link itself) goes when its last handle
  // closes. A read-only file, which refuses that, is made writable first
  // through the same handle (FileBasicInfo).
  virtual WinError DeleteByHandle(Handle file) = 0;
  // GetDiskFreeSpaceExA(folder, &available, NULL, NULL): the bytes this
  // user may still write on the folder's drive.
  virtual WinError FreeSpaceAt(const char* folder, std::uint64_t& available) = 0;
  // GetTempPathA(size, buffer): the length without its NUL when it fits
  // (the path ends with a backslash); the size needed, NUL included, when it
  // does not; 0 on failure.
  virtual std::uint32_t TempFolderPath(char* buffer, std::uint32_t size) = 0;

  // The system's own folders, as its calls give them (never the
  // environment): false where the system has no such folder.
  enum class Folder {
    Windows,           // GetWindowsDirectoryA
    SystemWindows,     // GetSystemWindowsDirectoryA
    ProgramFiles,      // SHGetFolderPathA(CSIDL_PROGRAM_FILES)
    ProgramFilesX86,   // CSIDL_PROGRAM_FILESX86
    CommonFiles,       // CSIDL_PROGRAM_FILES_COMMON
    CommonFilesX86,    // CSIDL_PROGRAM_FILES_COMMONX86
    ProgramFiles64,    // HKLM ProgramW6432Dir: a 32-bit process is told (x86)
    CommonFiles64,     // HKLM CommonW6432Dir
    ProgramData,       // CSIDL_COMMON_APPDATA
    CommonStartup,     // CSIDL_COMMON_STARTUP
  };
  virtual bool SystemFolder(Folder folder, std::string& path) = 0;

  // RtlGenRandom: size unpredictable bytes.
  virtual bool RandomBytes(unsigned char* buffer, std::uint32_t size) = 0;
  // CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4,
  // name): a new shared word, zero; one that already exists is refused
  // (kErrorAlreadyExists) and not kept.
  virtual WinError CreateSharedWord(const char* name, Handle& mapping) = 0;
  // The word of a mapping made above.
  virtual WinError ReadSharedWord(Handle mapping, std::uint32_t& value) = 0;
  // OpenFileMappingA(FILE_MAP_WRITE, FALSE, name), the word written.
  virtual WinError WriteSharedWord(const char* name, std::uint32_t value) = 0;

  // CreateWindowExA(0, "STATIC", caption, WS_POPUP | WS_VISIBLE, ...) of no
  // size, then SetForegroundWindow: a window of the process's own for the
  // consent prompt to belong to; 0 where none could be made.
  virtual Handle MakeForegroundWindow(const char* caption) = 0;
  // DestroyWindow.
  virtual void DestroyWindowOf(Handle window) = 0;
  // FindWindowA("#32770", caption), then SetForegroundWindow on what it
  // finds: whether a box was found.
  virtual bool RaiseDialog(const char* caption) = 0;

  // MessageBoxA(NULL, text, caption, style); returns once it is dismissed.
  virtual int ShowMessageBox(const char* text, const char* caption,
                             std::uint32_t style) = 0;

  // The load address of the program's own module.
  virtual std::uintptr_t ModuleBase() = 0;
};

// The platform every caller reaches through Os(). Installed once at start-up
// (or per test); not owned.
void InstallPlatform(Platform* os);
Platform& Os();

} // namespace platform

#endif
