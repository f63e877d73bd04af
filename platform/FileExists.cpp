#include "platform/FileExists.h"

#include "platform/Platform.h"

namespace platform {

bool FileExists(const std::string& path) {
  FoundEntry entry;
  if (!Os().FindFirstEntry(path.c_str(), entry))
    return false;
  if ((entry.attributes & kFileAttributeDirectory) != 0)
    return false;
  std::uint64_t local = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  return Os().ToLocalFileTime(entry.lastWriteTime, local) &&
         Os().ToDosDateTime(local, date, time);
}

} // namespace platform
