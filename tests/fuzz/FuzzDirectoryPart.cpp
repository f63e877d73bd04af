// The directory and name parts of a path of arbitrary bytes. The first byte
// picks the ANSI code page's lead bytes: none (single-byte), Shift-JIS, or
// every byte above 127; the rest is the path.
#include "tests/fuzz/FuzzCheck.h"

#include "platform/Paths.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool IsDelimiter(unsigned char c) {
  return c == '\\' || c == '/' || c == ':';
}

using LeadBytes = std::array<bool, 256>;

// Built once: filling a table on every run would cost more than the walk.
const std::array<LeadBytes, 3>& LeadByteTables() {
  static const std::array<LeadBytes, 3> tables = [] {
    std::array<LeadBytes, 3> t{};
    for (unsigned b = 0; b < 256; ++b) {
      t[1][b] = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
      t[2][b] = b >= 0x80;
    }
    return t;
  }();
  return tables;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  fake::FakePlatform os;
  os.leadBytes = LeadByteTables()[bytes[0] % 3u];
  fake::Installed installed(os);
  const std::string path(reinterpret_cast<const char*>(bytes + 1), size - 1);

  const std::string directory = platform::DirectoryPart(path);
  const std::string name = platform::NamePart(path);
  FUZZ_CHECK(directory + name == path);
  FUZZ_CHECK(directory.empty() ||
             IsDelimiter(static_cast<unsigned char>(directory.back())));

  // Which bytes are the second byte of a double-byte character: a lead byte
  // takes the byte after it, if there is one.
  std::vector<bool> trail(path.size(), false);
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    if (!trail[i] && os.leadBytes[static_cast<unsigned char>(path[i])])
      trail[i + 1] = true;

  // The directory part ends at a delimiter that is a character of its own,
  // and the name part holds none.
  const std::size_t cut = directory.size();
  FUZZ_CHECK(cut == 0 || !trail[cut - 1]);
  for (std::size_t i = cut; i < path.size(); ++i)
    FUZZ_CHECK(trail[i] || !IsDelimiter(static_cast<unsigned char>(path[i])));

  // Without a double-byte code page this is the last delimiter from the end.
  if (bytes[0] % 3 == 0) {
    const std::size_t last = path.find_last_of("\\/:");
    FUZZ_CHECK(cut == (last == std::string::npos ? 0 : last + 1));
  }
  return 0;
}
