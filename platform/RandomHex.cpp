#include "platform/RandomHex.h"

#include "platform/Platform.h"

#include <vector>

namespace platform {

bool RandomHex(std::size_t bytes, std::string& text) {
  std::vector<unsigned char> random(bytes);
  text.clear();
  if (bytes == 0 || !Os().RandomBytes(random.data(),
                                      static_cast<std::uint32_t>(bytes)))
    return false;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : random) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xFu];
  }
  return true;
}

} // namespace platform
