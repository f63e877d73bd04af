#include "platform/Names.h"

#include "platform/Paths.h"
#include "platform/Platform.h"

namespace platform {
namespace {

std::size_t UnitsOrBytes(const std::string& text) {
  std::size_t units = 0;
  return Utf16Length(text, units) ? units : text.size();
}

} // namespace

bool Utf16Length(const std::string& text, std::size_t& units) {
  std::u16string wide;
  if (!Os().WideOf(text, wide))
    return false;
  units = wide.size();
  return true;
}

bool SameWideName(const std::u16string& a, const std::u16string& b) {
  // The ordinal comparison goes unit by unit: names of different lengths
  // never match, and ASCII alone needs no call.
  if (a.size() != b.size())
    return false;
  bool ascii = true;
  for (std::size_t i = 0; ascii && i < a.size(); ++i)
    ascii = a[i] < 0x80 && b[i] < 0x80;
  if (!ascii)
    return Os().SameWideIgnoringCase(a.data(), a.size(), b.data(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 0x20) : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 0x20) : b[i];
    if (x != y)
      return false;
  }
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  std::u16string wa;
  std::u16string wb;
  if (!Os().WideOf(a, wa) || !Os().WideOf(b, wb))
    return a == b;
  return SameWideName(wa, wb);
}

bool PastPathLimits(const std::string& path) {
  return UnitsOrBytes(path) > kMaxPathUnits ||
         UnitsOrBytes(NamePart(path)) > kMaxNameUnits;
}

} // namespace platform
