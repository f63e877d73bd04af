#ifndef QLI_PLATFORM_FILEEXISTS_H
#define QLI_PLATFORM_FILEEXISTS_H

#include <string>

namespace platform {

// True when a directory search for path finds an entry that is not a
// directory and whose last-write time has a local DOS date and time. The path
// goes to the search as it is, so a wildcard matches as in any search and the
// first entry found decides; a file dated outside 1980-2107 counts as missing.
bool FileExists(const std::string& path);

} // namespace platform

#endif
