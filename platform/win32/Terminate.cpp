// What std::terminate does in this program. GCC's run-time would print the
// uncaught exception's demangled type to standard error first, and links a
// whole C++ name demangler for it (some 46 KB, a sixth of the program); a
// GUI program has no standard error to print to, so this is only the abort
// that follows it.
#if defined(__GNUC__) && !defined(__clang__)
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
} // namespace __gnu_cxx
#endif
