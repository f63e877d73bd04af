#include "platform/UpperCase.h"

namespace platform {

std::string AsciiUpperCase(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z')
      c = static_cast<char>(b - ('a' - 'A'));
  }
  return upper;
}

} // namespace platform
