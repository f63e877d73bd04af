#ifndef QLI_PLATFORM_FILEEXISTS_H
#define QLI_PLATFORM_FILEEXISTS_H

#include <string>

namespace platform {

// True when path names an existing entry that is not a folder, whatever its
// date. A path holding "*" or "?" is a pattern, not a name: false; the "?"
// of a leading \\?\ is no pattern.
bool FileExists(const std::string& path);

} // namespace platform

#endif
