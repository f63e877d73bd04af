#include "platform/FileExists.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace world;
using fake::FileTimeOf;

constexpr std::int64_t kHour =
    3600 * static_cast<std::int64_t>(fake::kFileTimePerSecond);

struct ExistsCase {
  const char* name;
  std::string path;
  std::uint64_t appTime; // last-write time of C:\Programs\App\app.exe
  std::int64_t localOffset;
  bool exists;
};

std::ostream& operator<<(std::ostream& out, const ExistsCase& c) {
  return out << c.name;
}

const ExistsCase kCases[] = {
    {"File", kExe, kGoodTime, 0, true},
    {"OtherCase", "c:\\programs\\APP\\App.Exe", kGoodTime, 0, true},
    {"Missing", "C:\\Programs\\App\\gone.exe", kGoodTime, 0, false},
    {"Folder", "C:\\Programs\\App", kGoodTime, 0, false},
    {"FolderWithBackslash", "C:\\Programs\\App\\", kGoodTime, 0, false},
    {"Empty", "", kGoodTime, 0, false},
    {"Relative", "app.exe", kGoodTime, 0, false},
    {"Wildcard", "C:\\Programs\\App\\app.e?e", kGoodTime, 0, true},
    // "ADir" comes before "app.exe", so the first entry is a folder.
    {"WildcardFirstIsFolder", "C:\\Programs\\App\\a*", kGoodTime, 0, false},
    {"First1980", kExe, FileTimeOf(1980, 1, 1), 0, true},
    {"Last1979", kExe, FileTimeOf(1979, 12, 31, 23, 59, 59), 0, false},
    {"Last2107", kExe, FileTimeOf(2107, 12, 31, 23, 59, 59), 0, true},
    {"First2108", kExe, FileTimeOf(2108, 1, 1), 0, false},
    {"ZeroTime", kExe, 0, 0, false},
    {"MaxTime", kExe, 0xFFFFFFFFFFFFFFFFu, 0, false},
    // The DOS date is taken from local time, not UTC.
    {"LocalBefore1980", kExe, FileTimeOf(1980, 1, 1, 0, 30), -kHour, false},
    {"LocalAfter2107", kExe, FileTimeOf(2107, 12, 31, 23, 30), kHour, false},
    {"LocalBackInRange", kExe, FileTimeOf(2108, 1, 1, 0, 30), -kHour, true},
};

class Exists : public FakeTest,
               public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(Exists, Path) {
  const ExistsCase& c = GetParam();
  os.AddFile(kExe, c.appTime);
  os.AddDirectory("C:\\Programs\\App\\ADir");
  os.localOffset = c.localOffset;
  EXPECT_EQ(platform::FileExists(c.path), c.exists);
}

INSTANTIATE_TEST_SUITE_P(
    FileExists, Exists, ::testing::ValuesIn(kCases), CaseName());

TEST_F(FakeTest, LocalTimeFailureMeansMissing) {
  os.AddFile(kExe, kGoodTime);
  os.failLocalTime = true;
  EXPECT_FALSE(platform::FileExists(kExe));
}

} // namespace
