#include "platform/FileExists.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace world;

struct ExistsCase {
  const char* name;
  std::string path;
  std::optional<std::uint32_t> attributes; // GetFileAttributesA's answer
  bool exists;
  std::vector<std::string> calls;
};

std::ostream& operator<<(std::ostream& out, const ExistsCase& c) {
  return out << c.name;
}

const std::string kAsked = "attributes C:\\Programs\\App\\app.exe: ";

const ExistsCase kCases[] = {
    {"File", kExe, 0x20u, true, {kAsked + "0x20"}},
    {"ReadOnlyFile", kExe, 0x21u, true, {kAsked + "0x21"}},
    {"NoOtherAttribute", kExe, 0x80u, true, {kAsked + "0x80"}},
    {"Missing", kExe, std::nullopt, false, {kAsked + "error 2"}},
    {"Folder", kExe, 0x10u, false, {kAsked + "0x10"}},
    {"ReadOnlyFolder", kExe, 0x11u, false, {kAsked + "0x11"}},
    // A pattern, not a name: not even asked about, whatever it would match.
    {"Star", "C:\\Programs\\App\\*.exe", 0x20u, false, {}},
    {"QuestionMark", "C:\\Programs\\App\\app.e?e", 0x20u, false, {}},
    // The "?" of these prefixes is part of no pattern; one later still is.
    {"LiteralPrefix", "\\\\?\\C:\\App\\app.exe", 0x20u, true,
     {"attributes \\\\?\\C:\\App\\app.exe: 0x20"}},
    {"DevicePrefix", "\\\\.\\C:\\App\\app.exe", 0x20u, true,
     {"attributes \\\\.\\C:\\App\\app.exe: 0x20"}},
    {"LiteralPrefixThenPattern", "\\\\?\\C:\\App\\app.e?e", 0x20u, false, {}},
    {"LiteralPrefixThenStar", "\\\\?\\C:\\App\\*.exe", 0x20u, false, {}},
    {"PrefixNotAtStart", "C:\\\\?\\app.exe", 0x20u, false, {}},
};

class Exists : public FakeTest,
               public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(Exists, Path) {
  const ExistsCase& c = GetParam();
  if (c.attributes)
    os.attributes[c.path] = {*c.attributes};
  EXPECT_EQ(platform::FileExists(c.path), c.exists);
  EXPECT_EQ(os.Calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    FileExists, Exists, ::testing::ValuesIn(kCases), CaseName());

} // namespace
