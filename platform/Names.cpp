#include "platform/Names.h"

#include "platform/Platform.h"

namespace platform {

bool Utf16Length(const std::string& text, std::size_t& units) {
  std::u16string wide;
  if (!Os().WideOf(text, wide))
    return false;
  units = wide.size();
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  std::u16string wa;
  std::u16string wb;
  return Os().WideOf(a, wa) && Os().WideOf(b, wb) &&
         Os().SameWideIgnoringCase(wa.data(), wa.size(), wb.data(), wb.size());
}

} // namespace platform
