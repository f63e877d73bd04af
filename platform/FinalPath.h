// Where a path really leads: the final path Windows resolves through every
// junction, symbolic link and mount point, of an open handle.
#ifndef QLI_PLATFORM_FINALPATH_H
#define QLI_PLATFORM_FINALPATH_H

#include "platform/Platform.h"

#include <cstdint>
#include <string>

namespace platform {

// The final path of the file or folder path names ("\\?\C:\...", no
// trailing delimiter but a drive root's), and its number of names where
// links is given. kNoError, or why it cannot be had (kErrorFileNotFound and
// kErrorPathNotFound: nothing there).
WinError FinalPathOf(const std::string& path, std::string& final,
                     std::uint32_t* links = nullptr);

// The same of a file or folder already open: where the handle's file really
// lies, whatever its path leads to by now.
WinError FinalPathOfOpen(Handle file, std::string& final);

} // namespace platform

#endif
