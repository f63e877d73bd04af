#include "platform/Paths.h"

#include "platform/Platform.h"

namespace platform {
namespace {

// Length of the directory part of path.
std::size_t DirectoryLength(const std::string& path) {
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (Os().IsLeadByte(c)) {
      i += 2;
      continue;
    }
    ++i;
    if (c == '\\' || c == ':')
      length = i;
  }
  return length;
}

} // namespace

std::string DirectoryPart(const std::string& path) {
  return path.substr(0, DirectoryLength(path));
}

std::string NamePart(const std::string& path) {
  return path.substr(DirectoryLength(path));
}

bool OwnExecutablePath(std::string& path) {
  // One more than MAX_PATH, so that a path of exactly MAX_PATH bytes still
  // comes back whole; a result that fills the buffer was cut.
  constexpr std::uint32_t kSize = kMaxPath + 1;
  char buffer[kSize];
  std::uint32_t length = Os().OwnModuleFileName(buffer, kSize);
  if (length == 0 || length >= kSize)
    return false;
  path.assign(buffer, length);
  return true;
}

bool FullPathName(const std::string& path, std::string& full) {
  char buffer[kMaxPath];
  std::uint32_t length = Os().ExpandPath(path.c_str(), kMaxPath, buffer);
  if (length == 0 || length >= kMaxPath)
    return false;
  full.assign(buffer, length);
  return true;
}

} // namespace platform
