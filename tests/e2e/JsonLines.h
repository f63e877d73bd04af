// The one-object-a-line output of the test programs that run beside the
// installer (the driver, holder.exe, front.exe), which the Python side reads.
#ifndef QLI_TESTS_E2E_JSONLINES_H
#define QLI_TESTS_E2E_JSONLINES_H

#include <cstdio>
#include <string>
#include <type_traits>

namespace jsonlines {

// Code units as a JSON string: printable ASCII as it is, every other unit as
// \uXXXX, so bytes come out as Latin-1 code points and UTF-16 units as
// themselves.
template <class Unit>
std::string JsonString(const std::basic_string<Unit>& units) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (Unit unit : units) {
    auto c = static_cast<unsigned>(
        static_cast<typename std::make_unsigned<Unit>::type>(unit));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xFu];
    }
  }
  return out + "\"";
}

// One line, flushed at once: the reader polls the file while we run.
inline void Emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

} // namespace jsonlines

#endif
