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
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG~new", true}},
    {"SubFolder", kExe, kInstaller,
     [](FakePlatform& os) {
       os.AddFile("D:\\Pack\\sub\\data.bin");
       os.AddDirectory("C:\\Programs\\App\\sub");
     },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin~new", true}},
    {"SubFolderMissingAtDestination", kExe, kInstaller,
     [](FakePlatform& os) { os.AddFile("D:\\Pack\\sub\\data.bin"); },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin~new",
      false}},
    {"SubFolderMissingAtSource", kExe, kInstaller,
     [](FakePlatform& os) { os.AddDirectory("C:\\Programs\\App\\sub"); },
     "sub\\data.bin",
     {"D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin~new",
      false}},
    {"AbsoluteName", kExe, kInstaller,
     [](FakePlatform& os) { os.AddFile("C:\\x.txt"); }, "C:\\x.txt",
     {"D:\\Pack\\C:\\x.txt", "C:\\Programs\\App\\C:\\x.txt~new", false}},
    {"SourceMissing", kExe, kInstaller, Nothing, "none.txt",
     {"D:\\Pack\\none.txt", "C:\\Programs\\App\\none.txt~new", false}},
    {"SourceIsFolder", kExe, kInstaller,
     [](FakePlatform& os) { os.AddDirectory("D:\\Pack\\docs"); }, "docs",
     {"D:\\Pack\\docs", "C:\\Programs\\App\\docs~new", false}},
    {"BareProgramPath", "app.exe", kInstaller, Nothing, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG~new", true}},
    {"DriveRelativeProgramPath", "D:app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG", {"D:\\Pack\\QUILLFEN.LNG", "D:QUILLFEN.LNG~new", true}},
    {"EmptyProgramPath", "", kInstaller, Nothing, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG~new", true}},
    {"ForwardSlashProgramPath", "C:/Programs/App/app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:/Programs/App/QUILLFEN.LNG~new", true}},
    {"ShiftJisProgramFolder", "C:\\\x95\x5C\\app.exe", kInstaller,
     [](FakePlatform& os) {
       os.UseShiftJis();
       os.AddDirectory("C:\\\x95\x5C");
     },
     "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\\x95\x5C\\QUILLFEN.LNG~new", true}},
    {"ProgramFolderGone", "C:\\Gone\\app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Gone\\QUILLFEN.LNG~new", false}},
    {"ShiftJisInstallerFolder", kExe, "D:\\\x95\x5C\\langinst.exe",
     [](FakePlatform& os) {
       os.UseShiftJis();
       os.AddFile("D:\\\x95\x5C\\QUILLFEN.LNG");
     },
     "QUILLFEN.LNG",
     {"D:\\\x95\x5C\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG~new",
      true}},
    {"ShiftJisTrailByteBeforeName", kExe, "D:\\Pack\\\x95\x5Csetup.exe",
     [](FakePlatform& os) { os.UseShiftJis(); }, "QUILLFEN.LNG",
     {"D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG~new", true}},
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
    machine.AddFile("C:\\Programs\\App\\QUILLFEN.LNG", c.attributes,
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
  os.AddFile("D:\\Pack\\QUILLFEN.LNG", fake::kFileAttributeArchive,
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

// Each step of putting one file in place, and what is left when one fails:
// the old file whole, and no temporary file but a leftover that could not be
// removed.
const std::string kSource = "D:\\Pack\\QUILLFEN.LNG";
const std::string kTarget = "C:\\Programs\\App\\QUILLFEN.LNG";
const std::string kTemporary = kTarget + "~new";

struct StepCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange; // on top of an old kTarget
  bool placed;
  std::vector<std::string> calls;
  const char* contentAfter; // of kTarget
  std::vector<std::string> left; // temporaries left
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) {
  return out << c.name;
}

const std::string kNoTemporary = "attributes " + kTemporary + ": none";
const std::string kOldTarget = "attributes " + kTarget + ": 0x20";
const std::string kCopy = "copy " + kSource + " > " + kTemporary;
const std::string kMove = "move " + kTemporary + " > " + kTarget + " 0x1";
const std::string kClear = "set-attributes " + kTemporary + " 0x80";
const std::string kDelete = "delete " + kTemporary;

const StepCase kSteps[] = {
    {"Replaced", Nothing, true,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": ok"}, "language",
     {}},
    {"New", [](FakePlatform& os) { os.RemoveFile(kTarget); }, true,
     {kNoTemporary, "attributes " + kTarget + ": none", kCopy + ": ok",
      kMove + ": ok"},
     "language", {}},
    {"ReadOnlyLeftoverRemoved",
     [](FakePlatform& os) {
       os.AddFile(kTemporary, fake::kFileAttributeReadOnly, "half");
     },
     true,
     {"attributes " + kTemporary + ": 0x1", kClear + ": ok", kDelete + ": ok",
      kOldTarget, kCopy + ": ok", kMove + ": ok"},
     "language", {}},
    {"LeftoverNotRemovable",
     [](FakePlatform& os) {
       os.AddFile(kTemporary, fake::kFileAttributeArchive, "half");
       os.failing = {"delete"};
     },
     false,
     {"attributes " + kTemporary + ": 0x20", kClear + ": ok",
      kDelete + ": failed"},
     "old", {kTemporary}},
    {"LeftoverIsFolder",
     [](FakePlatform& os) { os.AddDirectory(kTemporary); }, false,
     {"attributes " + kTemporary + ": 0x10", kClear + ": ok",
      kDelete + ": failed"},
     "old", {}},
    // Windows would refuse the rename; nothing is written before.
    {"ReadOnlyTarget",
     [](FakePlatform& os) {
       os.AddFile(kTarget, fake::kFileAttributeReadOnly, "old");
     },
     false, {kNoTemporary, "attributes " + kTarget + ": 0x1"}, "old", {}},
    {"CopyFails", [](FakePlatform& os) { os.failing = {"copy"}; }, false,
     {kNoTemporary, kOldTarget, kCopy + ": failed", kClear + ": failed",
      kDelete + ": failed"},
     "old", {}},
    // A full disk: the copy leaves part of the file, which goes.
    {"CopyFailsPartWay",
     [](FakePlatform& os) {
       os.failing = {"copy"};
       os.failedCopyLeavesPart = true;
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": failed", kClear + ": ok",
      kDelete + ": ok"},
     "old", {}},
    {"RenameFails", [](FakePlatform& os) { os.failing = {"move"}; }, false,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": failed",
      kClear + ": ok", kDelete + ": ok"},
     "old", {}},
    // The copy takes the source's read-only bit, which must go before the
    // temporary file can.
    {"ReadOnlySourceRenameFails",
     [](FakePlatform& os) {
       os.AddFile(kSource, fake::kFileAttributeReadOnly, "language");
       os.failing = {"move"};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": failed",
      kClear + ": ok", kDelete + ": ok"},
     "old", {}},
    {"TargetIsFolder",
     [](FakePlatform& os) {
       os.RemoveFile(kTarget);
       os.AddDirectory(kTarget);
     },
     false,
     {kNoTemporary, "attributes " + kTarget + ": 0x10", kCopy + ": ok",
      kMove + ": failed", kClear + ": ok", kDelete + ": ok"},
     nullptr, {}},
    {"CleanUpFailsToo",
     [](FakePlatform& os) {
       os.failing = {"move", "set-attributes", "delete"};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": failed",
      kClear + ": failed", kDelete + ": failed"},
     "old", {kTemporary}},
};

class Steps : public FakeTest,
              public ::testing::WithParamInterface<StepCase> {};

TEST_P(Steps, OldFileKeptOnFailure) {
  const StepCase& c = GetParam();
  AddFiles(os);
  os.AddFile(kTarget, fake::kFileAttributeArchive, "old");
  c.arrange(os);
  ProgramExePath = kExe;

  EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), c.placed);
  EXPECT_EQ(os.FileCalls(), c.calls);
  const fake::FakeFile* target = os.File(kTarget);
  if (c.contentAfter == nullptr) {
    EXPECT_TRUE(os.DirectoryExists(kTarget));
  } else {
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->content, c.contentAfter);
  }
  EXPECT_EQ(Temporaries(os), c.left);
  EXPECT_EQ(os.File(kSource)->content, "language");
}

INSTANTIATE_TEST_SUITE_P(
    CopyToProgramDir, Steps, ::testing::ValuesIn(kSteps), CaseName());

// The temporary name may be up to 777 bytes, the most a path under MAX_PATH
// characters takes in UTF-8; one longer fails with no call at all.
TEST_F(FakeTest, TemporaryNameLimit) {
  for (std::size_t length : {std::size_t{777}, std::size_t{778}}) {
    SCOPED_TRACE(length);
    fake::FakePlatform machine;
    platform::InstallPlatform(&machine);
    AddFiles(machine);
    ProgramExePath = kExe;
    // kProgramDir + name + "~new" of length bytes.
    std::string name(length - std::string(kProgramDir).size() - 4, 'n');
    EXPECT_FALSE(CopyToProgramDir(name));
    if (length == 777) {
      ASSERT_FALSE(machine.FileCalls().empty());
      EXPECT_EQ(machine.FileCalls()[0],
                "attributes " + std::string(kProgramDir) + name + "~new: none");
    } else {
      EXPECT_EQ(machine.FileCalls(), std::vector<std::string>{});
    }
  }
  platform::InstallPlatform(&os);
}

} // namespace
