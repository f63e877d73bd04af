#include "platform/Registry.h"

#include <cstdint>
#include <vector>

#if defined(_MSC_VER)
#include <intrin.h>
#define QLI_NOINLINE __declspec(noinline)
#define QLI_RETURN_ADDRESS() _ReturnAddress()
#else
#define QLI_NOINLINE __attribute__((noinline))
#define QLI_RETURN_ADDRESS() __builtin_return_address(0)
#endif

namespace platform {
namespace {

// Kept out of line so that its return address is the place in the reader
// that raised the error, which the error report shows.
[[noreturn]] QLI_NOINLINE void RaiseRegistryError(const char* before,
                                                  const std::string& name) {
  throw ERegistryException(std::string(before) + name + "'",
                           reinterpret_cast<std::uintptr_t>(QLI_RETURN_ADDRESS()));
}

} // namespace

bool TRegistry::OpenKey(const std::string& path) {
  // RegOpenKeyExA takes no leading backslash.
  std::string subkey =
      !path.empty() && path[0] == '\\' ? path.substr(1) : path;
  RegKey opened = 0;
  if (Os().OpenRegKey(root_, subkey.c_str(), access_, opened) != kRegSuccess)
    return false;
  CloseKey();
  current_ = opened;
  return true;
}

void TRegistry::CloseKey() {
  if (current_ != 0) {
    Os().CloseRegKey(current_);
    current_ = 0;
  }
}

bool TRegistry::ValueExists(const std::string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  return Os().QueryRegValue(current_, name.c_str(), &type, nullptr, &size) ==
         kRegSuccess;
}

std::string TRegistry::ReadString(const std::string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (Os().QueryRegValue(current_, name.c_str(), &type, nullptr, &size) !=
          kRegSuccess ||
      size == 0)
    return std::string();

  // Exactly the size asked for: data that grew since is refused by the
  // store (more data) rather than written past the buffer.
  std::vector<unsigned char> data(size);
  std::int32_t status =
      Os().QueryRegValue(current_, name.c_str(), &type, data.data(), &size);
  if (status == kRegMoreData) {
    // The size query can fall short of a string's ANSI form (Windows is not
    // known to count UTF-8 bytes there), or the value grew in between. One
    // more try, with the larger of the sizes now reported (the one the
    // refused read gave back, and a fresh size query's), made room for as
    // any ANSI form of a string that size.
    std::uint32_t needed = size;
    std::uint32_t again = 0;
    if (Os().QueryRegValue(current_, name.c_str(), &type, nullptr, &again) ==
            kRegSuccess &&
        again > needed)
      needed = again;
    // Both may be the stored UTF-16 form's size, short of an ANSI form that
    // takes up to 3 bytes a unit (UTF-8): room for that and the NUL.
    std::uint64_t ansi = 3 * ((std::uint64_t{needed} + 1) / 2) + 1;
    if (ansi > needed)
      needed = ansi < 0xFFFFFFFFu ? static_cast<std::uint32_t>(ansi)
                                  : 0xFFFFFFFFu;
    data.assign(needed, 0);
    size = needed;
    status =
        Os().QueryRegValue(current_, name.c_str(), &type, data.data(), &size);
  }
  if (status != kRegSuccess)
    RaiseRegistryError("Failed to get data for '", name);
  if (type != kRegSz && type != kRegExpandSz)
    RaiseRegistryError("Invalid data type for '", name);

  // Data that shrank since is taken at the size the store reports now.
  std::size_t length = size < data.size() ? size : data.size();
  std::size_t end = 0;
  while (end < length && data[end] != 0)
    ++end;
  return std::string(reinterpret_cast<const char*>(data.data()), end);
}

} // namespace platform
