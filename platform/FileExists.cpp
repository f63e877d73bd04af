#include "platform/FileExists.h"

#include "platform/Platform.h"

namespace platform {

bool FileExists(const std::string& path) {
  // "\\?\" and "\\.\" start a path that Windows takes literally; their "?"
  // is no wildcard.
  std::size_t from = 0;
  if (path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "\\\\.\\") == 0)
    from = 4;
  // No double-byte code page has "*" or "?" as a second byte, so a plain
  // byte search is exact.
  if (path.find_first_of("*?", from) != std::string::npos)
    return false;
  std::uint32_t attributes = kInvalidFileAttributes;
  return Os().FileAttributes(path.c_str(), attributes) == kNoError &&
         (attributes & kFileAttributeDirectory) == 0;
}

} // namespace platform
