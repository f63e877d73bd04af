#include "platform/UpperCase.h"

#include "platform/Platform.h"

namespace platform {

std::string AsciiUpperCase(const std::string& text) {
  std::string upper = text;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(upper[i]);
    if (Os().IsLeadByte(b))
      ++i;
    else if (b >= 'a' && b <= 'z')
      upper[i] = static_cast<char>(b - ('a' - 'A'));
  }
  return upper;
}

} // namespace platform
