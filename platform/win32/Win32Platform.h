// The platform on the ANSI Windows API.
#ifndef QLI_PLATFORM_WIN32_WIN32PLATFORM_H
#define QLI_PLATFORM_WIN32_WIN32PLATFORM_H

#include "platform/Platform.h"

namespace platform {

class Win32Platform final : public Platform {
public:
  std::int32_t OpenRegKey(RegKey parent, const char* subkey,
                          std::uint32_t access, RegKey& key) override;
  std::int32_t QueryRegValue(RegKey key, const char* name, std::uint32_t* type,
                             unsigned char* data, std::uint32_t* size) override;
  std::int32_t CloseRegKey(RegKey key) override;
  WinError FileAttributes(const char* path,
                          std::uint32_t& attributes) override;
  WinError SetFileAttributesTo(const char* path,
                               std::uint32_t attributes) override;
  WinError DeleteFileAt(const char* path) override;
  WinError FlushFileAt(const char* path, std::uint32_t share) override;
  WinError FileAttributesAndSize(const char* path, std::uint32_t& attributes,
                                 std::uint64_t& size) override;
  bool WideOf(const std::string& text, std::u16string& wide) override;
  bool SameWideIgnoringCase(const char16_t* a, std::size_t aLength,
                            const char16_t* b, std::size_t bLength) override;
  std::string RawCommandLine() override;
  std::uint32_t OwnModuleFileName(char* buffer, std::uint32_t size) override;
  std::uint32_t FullPathOf(const char* path, std::uint32_t size,
                           char* buffer) override;
  bool IsLeadByte(unsigned char byte) override;
  WinError CopyFileTo(const char* source, const char* destination,
                      bool failIfExists) override;
  WinError MoveFileTo(const char* source, const char* destination,
                      std::uint32_t flags) override;
  void Pause(std::uint32_t milliseconds) override;
  Handle CreateNamedMutex(const char* name, WinError& error) override;
  Handle OpenNamedMutex(const char* name) override;
  std::uint32_t WaitForObject(Handle handle) override;
  std::uint32_t PollObject(Handle handle) override;
  void ReleaseMutexOf(Handle handle) override;
  void CloseHandleOf(Handle handle) override;
  WinError ElevationType(std::uint32_t& type) override;
  WinError ProbeNewFile(const char* path) override;
  WinError OpenForWriting(const char* path) override;
  WinError StartElevated(const char* file, const char* parameters,
                         Handle owner, Handle& process) override;
  WinError OpenToHold(const char* path, Handle& file) override;
  WinError OpenToQuery(const char* path, Handle& file) override;
  std::uint32_t FinalPathOfHandle(Handle file, char* buffer,
                                  std::uint32_t size,
                                  WinError& error) override;
  WinError LinkCountOf(Handle file, std::uint32_t& links) override;
  WinError CreateNewFile(const char* path, std::uint32_t attributes,
                         bool temporary, Handle& file) override;
  WinError OpenToWrite(const char* path, Handle& file) override;
  WinError OpenNameItself(const char* path, Handle& file) override;
  WinError FactsOfHandle(Handle file, FileFacts& facts) override;
  WinError ReadFrom(Handle file, unsigned char* buffer, std::uint32_t size,
                    std::uint32_t& read) override;
  WinError WriteTo(Handle file, const unsigned char* data,
                   std::uint32_t size) override;
  WinError Rewind(Handle file) override;
  WinError EndFileHere(Handle file) override;
  WinError FlushHandle(Handle file) override;
  WinError RenameHandle(Handle file, const char* path, bool replace) override;
  WinError DeleteByHandle(Handle file) override;
  WinError FreeSpaceAt(const char* folder, std::uint64_t& available) override;
  std::uint32_t TempFolderPath(char* buffer, std::uint32_t size) override;
  bool SystemFolder(Folder folder, std::string& path) override;
  bool RandomBytes(unsigned char* buffer, std::uint32_t size) override;
  WinError CreateSharedWord(const char* name, Handle& mapping) override;
  WinError ReadSharedWord(Handle mapping, std::uint32_t& value) override;
  WinError WriteSharedWord(const char* name, std::uint32_t value) override;
  Handle MakeForegroundWindow(const char* caption) override;
  void DestroyWindowOf(Handle window) override;
  bool RaiseDialog(const char* caption) override;
  int ShowMessageBox(const char* text, const char* caption,
                     std::uint32_t style) override;
  std::uintptr_t ModuleBase() override;
};

} // namespace platform

#endif
