#ifndef QLI_PLATFORM_UPPERCASE_H
#define QLI_PLATFORM_UPPERCASE_H

#include <string>

namespace platform {

// "a" to "z" become "A" to "Z"; every other byte stays as it is, and so does
// the second byte of a double-byte character of the ANSI code page, which
// may have the value of a letter without being one.
std::string AsciiUpperCase(const std::string& text);

} // namespace platform

#endif
