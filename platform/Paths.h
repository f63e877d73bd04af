#ifndef QLI_PLATFORM_PATHS_H
#define QLI_PLATFORM_PATHS_H

#include <string>

namespace platform {

// The prefix of path up to and including its last "\", "/" or ":" (empty when
// it has none). The walk goes from the first byte and takes a lead byte of the
// ANSI code page together with the byte after it, so the second byte of a
// double-byte character never counts as a delimiter.
std::string DirectoryPart(const std::string& path);
// What follows the directory part.
std::string NamePart(const std::string& path);

// The program's own executable path; false when it cannot be had whole.
bool OwnExecutablePath(std::string& path);
// path expanded to a full path; false when that fails or does not fit.
bool FullPathName(const std::string& path, std::string& full);

} // namespace platform

#endif
