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
    // Windows takes "/" for a separator too.
    if (c == '\\' || c == '/' || c == ':')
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
  char buffer[kPathBuffer];
  std::uint32_t length = Os().OwnModuleFileName(buffer, kPathBuffer);
  // Windows reports a cut by filling the buffer; Wine stops short of a
  // character that does not fit and reports nothing. Only a result that left
  // room for the widest character is known to be whole.
  if (length == 0 || length > kMaxPathBytes)
    return false;
  path.assign(buffer, length);
  return true;
}

bool FullPathName(const std::string& path, std::string& full) {
  char buffer[kPathBuffer];
  std::uint32_t length = Os().FullPathOf(path.c_str(), kPathBuffer, buffer);
  if (length == 0 || length >= kPathBuffer)
    return false;
  full.assign(buffer, length);
  return true;
}

} // namespace platform
