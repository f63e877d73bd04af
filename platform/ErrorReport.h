// The report of an error that nothing in the program handled.
#ifndef QLI_PLATFORM_ERRORREPORT_H
#define QLI_PLATFORM_ERRORREPORT_H

#include "platform/Registry.h"

#include <cstdint>
#include <string>

namespace platform {

constexpr const char* kErrorReportCaption = "Application Error";
constexpr std::uint32_t kErrorReportStyle = kMbTaskModal | kMbIconError;

// "Exception CLASS in module MODULE at OFFSET.\r\nMESSAGE.\r\n", OFFSET in
// eight upper-case hex digits, the full stop after the message only where it
// does not end with one already.
std::string ErrorReportText(const std::string& className,
                            const std::string& moduleName,
                            std::uint32_t offset, const std::string& message);

// Shows the report of e in a task-modal error box.
void ReportUnhandledError(const ERegistryException& e);

} // namespace platform

#endif
