// File names as Windows measures and compares them. The ANSI calls turn a
// path into UTF-16 before the file system sees it, so its limits count UTF-16
// units, not the bytes of the code page, and two spellings that differ in
// case name one file.
#ifndef QLI_PLATFORM_NAMES_H
#define QLI_PLATFORM_NAMES_H

#include <cstddef>
#include <string>

namespace platform {

// The longest path the ANSI calls take, and the longest single name, in
// UTF-16 units (MAX_PATH less its NUL; the file systems' component limit).
constexpr std::size_t kMaxPathUnits = 259;
constexpr std::size_t kMaxNameUnits = 255;

// UTF-16 units of text in the ANSI code page, as Windows counts path limits; false if it doesn't convert.
bool Utf16Length(const std::string& text, std::size_t& units);
// Whether a and b are one name as Windows compares names (ordinal, ignoring case).
bool SameName(const std::string& a, const std::string& b);
// The same for names already in UTF-16.
bool SameWideName(const std::u16string& a, const std::u16string& b);

// Whether path, or its last name, takes more than Windows' limits; a path
// that does not convert counts by its bytes, which are never fewer than its
// units.
bool PastPathLimits(const std::string& path);

} // namespace platform

#endif
