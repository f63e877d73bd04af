// Names as Windows counts and compares them: in UTF-16, whatever the ANSI
// code page.
#ifndef QLI_PLATFORM_NAMES_H
#define QLI_PLATFORM_NAMES_H

#include <cstddef>
#include <string>

namespace platform {

// UTF-16 units of text in the ANSI code page, as Windows counts path limits;
// false if it doesn't convert.
bool Utf16Length(const std::string& text, std::size_t& units);
// Whether a and b are one name as Windows compares names (ordinal, ignoring
// case).
bool SameName(const std::string& a, const std::string& b);

} // namespace platform

#endif
