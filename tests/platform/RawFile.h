// A file handle of Windows' own, opened with CreateFileA, for the other side
// of a check (a holder, a reader).
#ifndef QLI_TESTS_PLATFORM_RAWFILE_H
#define QLI_TESTS_PLATFORM_RAWFILE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace check {

class RawFile {
public:
  RawFile(const std::string& path, DWORD access, DWORD share)
      : file_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                          0, nullptr)),
        error_(file_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile() {
    if (IsOpen())
      CloseHandle(file_);
  }
  bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
  DWORD Error() const { return error_; }
  HANDLE Get() const { return file_; }

private:
  HANDLE file_;
  DWORD error_;
};

} // namespace check

#endif
