#ifndef QLI_PLATFORM_UPPERCASE_H
#define QLI_PLATFORM_UPPERCASE_H

#include <string>

namespace platform {

// "a" to "z" become "A" to "Z"; every other byte stays as it is, whatever
// the code page makes of it.
std::string AsciiUpperCase(const std::string& text);

} // namespace platform

#endif
