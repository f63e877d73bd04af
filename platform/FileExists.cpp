#include "platform/FileExists.h"

#include "platform/Platform.h"

namespace platform {

bool FileExists(const std::string& path) {
  // No double-byte code page has "*" or "?" as a second byte, so a plain
  // byte search is exact.
  if (path.find_first_of("*?") != std::string::npos)
    return false;
  std::uint32_t attributes = Os().FileAttributes(path.c_str());
  return attributes != kInvalidFileAttributes &&
         (attributes & kFileAttributeDirectory) == 0;
}

} // namespace platform
