#include "platform/FinalPath.h"

#include "platform/OwnedHandle.h"

#include <vector>

namespace platform {
namespace {

// The longest path Windows makes: 32,767 UTF-16 units, up to 3 bytes each.
constexpr std::uint32_t kLongestPathBytes = 3 * 32767 + 1;

} // namespace

WinError FinalPathOfOpen(Handle file, std::string& final) {
  final.clear();
  // A path through a junction may be longer than MAX_PATH: asked again at
  // the size the answer gives. Vista counts the NUL in every answer, so
  // the text is taken up to its NUL, never beyond the length.
  std::vector<char> buffer(kPathBuffer);
  for (int tries = 0; tries < 3; ++tries) {
    auto size = static_cast<std::uint32_t>(buffer.size());
    WinError error = kNoError;
    std::uint32_t length =
        Os().FinalPathOfHandle(file, buffer.data(), size, error);
    if (length == 0)
      return error != kNoError ? error : kErrorGenFailure;
    if (length >= size) {
      if (length >= kLongestPathBytes)
        return kErrorGenFailure;
      buffer.assign(length + 1, '\0');
      continue;
    }
    std::size_t end = 0;
    while (end < length && buffer[end] != '\0')
      ++end;
    final.assign(buffer.data(), end);
    return final.empty() ? kErrorGenFailure : kNoError;
  }
  return kErrorGenFailure;
}

WinError FinalPathOf(const std::string& path, std::string& final,
                     std::uint32_t* links) {
  final.clear();
  Handle opened = 0;
  WinError error = Os().OpenToQuery(path.c_str(), opened);
  if (error != kNoError)
    return error;
  OwnedHandle file(opened);
  error = FinalPathOfOpen(file.Get(), final);
  if (error == kNoError && links != nullptr)
    return Os().LinkCountOf(file.Get(), *links);
  return error;
}

} // namespace platform
