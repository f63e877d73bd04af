#include "platform/ErrorReport.h"

#include "platform/Paths.h"

namespace platform {
namespace {

// Exactly eight upper-case hex digits, leading zeros kept, no "0x".
std::string Hex8(std::uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4)
    hex[static_cast<std::size_t>(i)] = kDigits[value & 0xFu];
  return hex;
}

} // namespace

std::string ErrorReportText(const std::string& className,
                            const std::string& moduleName,
                            std::uint32_t offset, const std::string& message) {
  bool endsWithStop = !message.empty() && message.back() == '.';
  return "Exception " + className + " in module " + moduleName + " at " +
         Hex8(offset) + ".\r\n" + message + (endsWithStop ? "" : ".") + "\r\n";
}

void ReportUnhandledError(const ERegistryException& e) {
  std::string ownPath;
  std::string module = OwnExecutablePath(ownPath) ? NamePart(ownPath) : "";
  // The offset within the module, so it matches a map of the executable
  // wherever the loader put it; 32 bits are all a 32-bit program has.
  auto offset = static_cast<std::uint32_t>(e.RaiseAddress() - Os().ModuleBase());
  std::string text =
      ErrorReportText("ERegistryException", module, offset, e.Message());
  Os().ShowMessageBox(text.c_str(), kErrorReportCaption, kErrorReportStyle);
}

} // namespace platform
