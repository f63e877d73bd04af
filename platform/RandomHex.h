#ifndef QLI_PLATFORM_RANDOMHEX_H
#define QLI_PLATFORM_RANDOMHEX_H

#include <cstddef>
#include <string>

namespace platform {

// bytes unpredictable bytes (RtlGenRandom) as lower-case hex digits, two a
// byte; false where the system gives none.
bool RandomHex(std::size_t bytes, std::string& text);

} // namespace platform

#endif
