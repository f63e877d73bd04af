#include "installer/CopyToProgramDir.h"
#include "installer/ProgramExePath.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace world;
using fake::FakePlatform;

struct CopyCase {
  const char* name;
  std::string programExePath;
  std::string installer; // the module's file name
  std::function<void(FakePlatform&)> arrange;
  std::string file;
  Copy copy; // the one CopyFileA call expected
};

std::ostream& operator<<(std::ostream& out, const CopyCase& c) {
  return out << c.name;
}

void Nothing(FakePlatform&) {}

const CopyCase kCopies[] = {
    {"LanguageFile", kExe, "D:\\Pack\\setup.exe", Nothing, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG", true}},
    {"SubFolder", kExe, kInstaller,
     [](FakePlatform& os) {
       os.AddFile("D:\\Pack\\sub\\data.bin", kGoodTime);
       os.AddDirectory("C:\\Programs\\App\\sub");
     },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin", true}},
    {"SubFolderMissingAtDestination", kExe, kInstaller,
     [](FakePlatform& os) { os.AddFile("D:\\Pack\\sub\\data.bin", kGoodTime); },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin", false}},
    {"SubFolderMissingAtSource", kExe, kInstaller,
     [](FakePlatform& os) { os.AddDirectory("C:\\Programs\\App\\sub"); },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin", false}},
    {"AbsoluteName", kExe, kInstaller,
     [](FakePlatform& os) { os.AddFile("C:\\x.txt", kGoodTime); }, "C:\\x.txt",
     {"D:\\Pack\\C:\\x.txt", "C:\\Programs\\App\\C:\\x.txt", false}},
    {"SourceMissing", kExe, kInstaller, Nothing, "none.txt",
     {"D:\\Pack\\none.txt", "C:\\Programs\\App\\none.txt", false}},
    {"SourceIsFolder", kExe, kInstaller,
     [](FakePlatform& os) { os.AddDirectory("D:\\Pack\\docs"); }, "docs",
     {"D:\\Pack\\docs", "C:\\Programs\\App\\docs", false}},
    {"BareProgramPath", "app.exe", kInstaller, Nothing, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG", true}},
    {"DriveRelativeProgramPath", "D:app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG", {"D:\\Pack\\QUILLFEN.LNG", "D:QUILLFEN.LNG", true}},
    {"EmptyProgramPath", "", kInstaller, Nothing, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG", true}},
    {"ProgramFolderGone", "C:\\Gone\\app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Gone\\QUILLFEN.LNG", false}},
    {"ShiftJisInstallerFolder", kExe, "D:\\\x95\x5C\\langinst.exe",
     [](FakePlatform& os) {
       os.UseShiftJis();
       os.AddFile("D:\\\x95\x5C\\QUILLFEN.LNG", kGoodTime);
     },
     "QUILLFEN.LNG",
     {"D:\\\x95\x5C\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG", true}},
    {"ShiftJisTrailByteBeforeName", kExe, "D:\\Pack\\\x95\x5Csetup.exe",
     [](FakePlatform& os) { os.UseShiftJis(); }, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG", true}},
};

class CopyTo : public FakeTest,
               public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTo, OneCall) {
  const CopyCase& c = GetParam();
  AddFiles(os);
  os.moduleFileName = c.installer;
  c.arrange(os);
  ProgramExePath = c.programExePath;

  EXPECT_EQ(CopyToProgramDir(c.file), c.copy.result);
  EXPECT_TRUE(CopiesAre(os, {c.copy}));
  EXPECT_TRUE(os.Boxes().empty());
  EXPECT_EQ(ProgramExePath, c.programExePath);
}

INSTANTIATE_TEST_SUITE_P(
    CopyToProgramDir, CopyTo, ::testing::ValuesIn(kCopies), CaseName());

// A bare program path lands in the current directory, as the system
// resolves it.
TEST_F(FakeTest, BareDestinationResolvesAgainstCurrentDirectory) {
  AddFiles(os);
  ProgramExePath = "app.exe";
  ASSERT_TRUE(CopyToProgramDir("QUILLFEN.LNG"));
  const fake::FakeFile* copy = os.File("E:\\Work\\QUILLFEN.LNG");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->content, "language");
}

TEST_F(FakeTest, ExistingDestinationReplacedUnlessReadOnly) {
  const struct {
    std::uint32_t attributes;
    bool copied;
    const char* contentAfter;
  } cases[] = {
      {fake::kFileAttributeArchive, true, "language"},
      {fake::kFileAttributeArchive | fake::kFileAttributeReadOnly, false,
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    fake::FakePlatform machine;
    platform::InstallPlatform(&machine);
    AddFiles(machine);
    machine.AddFile("C:\\Programs\\App\\QUILLFEN.LNG", kGoodTime, c.attributes,
                    "old");
    ProgramExePath = kExe;

    EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), c.copied);
    EXPECT_EQ(machine.File("C:\\Programs\\App\\QUILLFEN.LNG")->content,
              c.contentAfter);
    // The source is never touched.
    EXPECT_EQ(machine.File("D:\\Pack\\QUILLFEN.LNG")->content, "language");
  }
  platform::InstallPlatform(&os);
}

TEST_F(FakeTest, SameNameTwiceCopiedTwice) {
  AddFiles(os);
  ProgramExePath = kExe;
  EXPECT_TRUE(CopyToProgramDir("QUILLFEN.LNG"));
  os.AddFile("D:\\Pack\\QUILLFEN.LNG", kGoodTime, fake::kFileAttributeArchive,
             "newer");
  EXPECT_TRUE(CopyToProgramDir("QUILLFEN.LNG"));
  EXPECT_EQ(os.Copies().size(), 2u);
  EXPECT_EQ(os.File("C:\\Programs\\App\\QUILLFEN.LNG")->content, "newer");
}

// The installer folder is looked up afresh for every copy.
TEST_F(FakeTest, InstallerFolderFetchedForEveryCopy) {
  AddFiles(os);
  ProgramExePath = kExe;
  CopyToProgramDir("a");
  CopyToProgramDir("b");
  EXPECT_EQ(os.Expansions().size(), 2u);
}

} // namespace
