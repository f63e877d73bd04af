#include "installer/RunInstaller.h"
#include "platform/Names.h"
#include "platform/Paths.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace world;

struct PartCase {
  const char* name;
  bool shiftJis;
  std::string path;
  std::string directory;
};

std::ostream& operator<<(std::ostream& out, const PartCase& c) {
  return out << c.name;
}

// 0x95 0x5C is one Shift-JIS character whose second byte is a backslash.
const PartCase kParts[] = {
    {"FullPath", false, "C:\\Programs\\App\\app.exe", "C:\\Programs\\App\\"},
    {"BareName", false, "app.exe", ""},
    {"DriveRelative", false, "D:app.exe", "D:"},
    {"DriveRoot", false, "C:\\", "C:\\"},
    {"Empty", false, "", ""},
    {"Unc", false, "\\\\server\\share\\f.txt", "\\\\server\\share\\"},
    {"ColonLaterCounts", false, "C:\\a\\b:c", "C:\\a\\b:"},
    {"ForwardSlash", false, "C:/Programs/app.exe", "C:/Programs/"},
    {"MixedSlashes", false, "C:\\a/b\\c/d.exe", "C:\\a/b\\c/"},
    {"UncForwardSlashes", false, "//server/share/f.txt", "//server/share/"},
    {"TrailByteIsBackslash", true, "D:\\Pack\\\x95\x5C" "app.exe",
     "D:\\Pack\\"},
    {"TrailByteBackslashLast", true, "D:\\Pack\\\x95\x5C", "D:\\Pack\\"},
    {"TrailByteColon", true, "\x95:app.exe", ""},
    {"SameBytesSingleByteCodePage", false, "D:\\Pack\\\x95\x5C" "app.exe",
     "D:\\Pack\\\x95\x5C"},
    {"DoubleByteFolder", true, "D:\\\x95\x5C\\app.exe", "D:\\\x95\x5C\\"},
    {"LeadByteLast", true, "D:\\Pack\\\x95", "D:\\Pack\\"},
    {"LeadByteOnly", true, "\x81", ""},
    {"HighSingleBytes", false, "C:\\caf\xE9\\\xFF.exe", "C:\\caf\xE9\\"},
};

class Parts : public FakeTest,
              public ::testing::WithParamInterface<PartCase> {};

TEST_P(Parts, DirectoryAndName) {
  const PartCase& c = GetParam();
  if (c.shiftJis)
    os.UseShiftJis();
  EXPECT_EQ(platform::DirectoryPart(c.path), c.directory);
  EXPECT_EQ(platform::NamePart(c.path), c.path.substr(c.directory.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Parts, ::testing::ValuesIn(kParts), CaseName());

// The installer's own path: GetModuleFileNameA into 781 bytes (MAX_PATH
// characters of up to 3 UTF-8 bytes, and the NUL), then GetFullPathNameA into
// as many. Whatever may not have come back whole ends the copy before it
// starts: a module path over 777 bytes may have been cut short of a
// character, with no error.
struct OwnPathCase {
  const char* name;
  std::size_t moduleLength; // length of a real module path to use
  std::optional<std::uint32_t> moduleResult;
  std::optional<std::uint32_t> fullPathResult;
  bool copyAttempted;
};

std::ostream& operator<<(std::ostream& out, const OwnPathCase& c) {
  return out << c.name;
}

const OwnPathCase kOwnPaths[] = {
    {"Normal", 0, std::nullopt, std::nullopt, true},
    {"Length259", 259, std::nullopt, std::nullopt, true},
    {"Length777Whole", 777, std::nullopt, std::nullopt, true},
    {"Length778MayBeCut", 778, std::nullopt, std::nullopt, false},
    {"Length780FillsBuffer", 780, std::nullopt, std::nullopt, false},
    {"Length781Cut", 781, std::nullopt, std::nullopt, false},
    {"ModuleFails", 0, 0u, std::nullopt, false},
    {"ModuleReturns778", 0, 778u, std::nullopt, false},
    {"ModuleReturns781", 0, 781u, std::nullopt, false},
    {"FullPathFails", 0, std::nullopt, 0u, false},
    {"FullPathReturns781", 0, std::nullopt, 781u, false},
    {"FullPathReturnsHuge", 0, std::nullopt, 0xFFFFFFFFu, false},
};

// A module path of exactly length bytes under D:\.
std::string ModulePathOfLength(std::size_t length) {
  const std::string tail = "\\langinst.exe";
  return "D:\\" + std::string(length - 3 - tail.size(), 'p') + tail;
}

class OwnPath : public FakeTest,
                public ::testing::WithParamInterface<OwnPathCase> {};

TEST_P(OwnPath, CopyAndNotice) {
  const OwnPathCase& c = GetParam();
  Arrange(os);
  Register(os);
  if (c.moduleLength != 0) {
    os.moduleFileName = ModulePathOfLength(c.moduleLength);
    ASSERT_EQ(os.moduleFileName.size(), c.moduleLength);
  }
  os.moduleResult = c.moduleResult;
  os.fullPathResult = c.fullPathResult;
  os.commandLine += " extra.dat";

  InstallerMain();
  if (c.copyAttempted) {
    std::string dir = platform::DirectoryPart(os.moduleFileName);
    std::vector<std::string> copies = os.CallsOf("copy");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], CopyCall("extra.dat", dir) + ": ok");
    EXPECT_EQ(copies[1], CopyCall("QUILLFEN.LNG", dir) + ": ok");
  } else {
    EXPECT_EQ(os.CallsOf("copy"), std::vector<std::string>{});
    EXPECT_TRUE(BoxesAre(os, {{FileFailed("EXTRA.DAT"), kError},
                              {kLanguageFailed, kError}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OwnPath, ::testing::ValuesIn(kOwnPaths), CaseName());

// 780 bytes and their NUL fill the 781-byte buffer exactly; one more and
// GetFullPathNameA gives the size it needs instead.
TEST_F(FakeTest, FullPathNameBoundary) {
  std::string full;
  const std::string fits = "D:\\" + std::string(777, 'a');
  EXPECT_TRUE(platform::FullPathName(fits, full));
  EXPECT_EQ(full, fits);
  EXPECT_FALSE(platform::FullPathName(fits + "a", full));
  os.fullPathResult = 0;
  EXPECT_FALSE(platform::FullPathName("", full));
}

// Windows' limits count UTF-16 units of the code page's text; a text that
// does not convert counts by its bytes (never fewer than its units), and a
// name compares as Windows compares names.
TEST_F(FakeTest, NamesCountedAndComparedAsWindowsDoes) {
  struct Count {
    const char* name;
    std::string text;
    bool converts;
    std::size_t units;
  };
  const Count kCounts[] = {
      {"Ascii", "a.dat", true, 5},
      {"TwoByteUtf8", "\xC3\xA4", true, 1},
      {"ThreeByteUtf8", "\xE6\x97\xA5", true, 1},
      {"FourByteUtf8", "\xF0\x9F\x98\x80", true, 2},
      {"Truncated", "\xE6\x97", false, 0},
      {"Overlong", "\xC0\xAF", false, 0},
      {"Surrogate", "\xED\xA0\x80", false, 0},
  };
  for (const Count& c : kCounts) {
    SCOPED_TRACE(c.name);
    std::size_t units = 99;
    EXPECT_EQ(platform::Utf16Length(c.text, units), c.converts);
    if (c.converts) {
      EXPECT_EQ(units, c.units);
    }
  }

  // 259 units pass, 260 do not, whatever the bytes; one name of 256 does not.
  std::string path = "C:\\";
  for (int i = 0; i < 128; ++i)
    path += "\xE6\x97\xA5\\";
  path += "a"; // 3 + 256 + 1 = 260 units
  EXPECT_TRUE(platform::PastPathLimits(path));
  EXPECT_FALSE(platform::PastPathLimits(path.substr(0, path.size() - 1)));
  EXPECT_TRUE(platform::PastPathLimits("C:\\" + std::string(256, 'n')));
  EXPECT_FALSE(platform::PastPathLimits("C:\\" + std::string(255, 'n')));
  // Not converted: a name of 256 bytes counts as 256.
  const std::string raw = "C:\\" + std::string(256, '\xFF');
  EXPECT_TRUE(platform::PastPathLimits(raw));

  EXPECT_TRUE(platform::SameName("a.DAT~new", "A.dat~NEW"));
  EXPECT_TRUE(platform::SameName("\xC3\xA4.dat", "\xC3\x84.DAT"));
  EXPECT_FALSE(platform::SameName("a.dat", "a.dat~new"));
  EXPECT_FALSE(platform::SameName("a.dat", "b.dat"));
  // No UTF-16 to compare: only the same bytes are one name.
  EXPECT_TRUE(platform::SameName("\xFF", "\xFF"));
  EXPECT_FALSE(platform::SameName("\xFF" "a", "\xFF" "A"));
}

} // namespace
