#include "platform/FileExists.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace world;

struct ExistsCase {
  const char* name;
  std::string path;
  bool exists;
  std::vector<std::string> calls; // the file calls made
};

std::ostream& operator<<(std::ostream& out, const ExistsCase& c) {
  return out << c.name;
}

const ExistsCase kCases[] = {
    {"File", kExe, true, {"attributes C:\\Programs\\App\\app.exe: 0x20"}},
    {"OtherCase", "c:\\programs\\APP\\App.Exe", true,
     {"attributes c:\\programs\\APP\\App.Exe: 0x20"}},
    {"ReadOnlyFile", "C:\\Programs\\App\\ro.exe", true,
     {"attributes C:\\Programs\\App\\ro.exe: 0x1"}},
    {"ForwardSlashes", "C:/Programs/App/app.exe", true,
     {"attributes C:/Programs/App/app.exe: 0x20"}},
    {"Missing", "C:\\Programs\\App\\gone.exe", false,
     {"attributes C:\\Programs\\App\\gone.exe: none"}},
    {"Folder", "C:\\Programs\\App", false,
     {"attributes C:\\Programs\\App: 0x10"}},
    {"FolderWithBackslash", "C:\\Programs\\App\\", false,
     {"attributes C:\\Programs\\App\\: 0x10"}},
    {"DriveRoot", "C:\\", false, {"attributes C:\\: 0x10"}},
    {"Empty", "", false, {"attributes : none"}},
    {"Relative", "app.exe", false, {"attributes app.exe: none"}},
    // A pattern, not a name: not even asked about, whatever it matches.
    {"Star", "C:\\Programs\\App\\*.exe", false, {}},
    {"QuestionMark", "C:\\Programs\\App\\app.e?e", false, {}},
};

class Exists : public FakeTest,
               public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(Exists, Path) {
  const ExistsCase& c = GetParam();
  os.AddFile(kExe);
  os.AddFile("C:\\Programs\\App\\ro.exe", fake::kFileAttributeReadOnly);
  EXPECT_EQ(platform::FileExists(c.path), c.exists);
  EXPECT_EQ(os.FileCalls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    FileExists, Exists, ::testing::ValuesIn(kCases), CaseName());

} // namespace
