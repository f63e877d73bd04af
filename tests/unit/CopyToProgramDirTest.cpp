#include "installer/CopyToProgramDir.h"
#include "installer/ProgramExePath.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace world;
using fake::FakePlatform;
using Calls = std::vector<std::string>;

// Where one file comes from and where it lands: from the folder of the
// installer's full path, into the folder of ProgramExePath as registered.
struct PlaceCase {
  const char* name;
  std::string programExePath;
  std::string installer; // the module's file name
  std::function<void(FakePlatform&)> arrange;
  std::string file;
  std::string source;
  std::string destination;
};

std::ostream& operator<<(std::ostream& out, const PlaceCase& c) {
  return out << c.name;
}

void Nothing(FakePlatform&) {}

// 0x95 0x5C is one Shift-JIS character whose second byte is a backslash.
const PlaceCase kPlaces[] = {
    {"LanguageFile", kExe, "D:\\Pack\\setup.exe", Nothing, "QUILLFEN.LNG",
     "D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG"},
    {"SubFolder", kExe, kInstaller, Nothing, "sub\\data.bin",
     "D:\\Pack\\sub\\data.bin", "C:\\Programs\\App\\sub\\data.bin"},
    {"AbsoluteNameAppended", kExe, kInstaller, Nothing, "C:\\x.txt",
     "D:\\Pack\\C:\\x.txt", "C:\\Programs\\App\\C:\\x.txt"},
    {"BareProgramPath", "app.exe", kInstaller, Nothing, "QUILLFEN.LNG",
     "D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG"},
    {"DriveRelativeProgramPath", "D:app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG", "D:\\Pack\\QUILLFEN.LNG", "D:QUILLFEN.LNG"},
    {"EmptyProgramPath", "", kInstaller, Nothing, "QUILLFEN.LNG",
     "D:\\Pack\\QUILLFEN.LNG", "QUILLFEN.LNG"},
    {"ForwardSlashProgramPath", "C:/Programs/App/app.exe", kInstaller, Nothing,
     "QUILLFEN.LNG", "D:\\Pack\\QUILLFEN.LNG",
     "C:/Programs/App/QUILLFEN.LNG"},
    {"ShiftJisProgramFolder", "C:\\\x95\x5C\\app.exe", kInstaller,
     [](FakePlatform& os) { os.UseShiftJis(); }, "QUILLFEN.LNG",
     "D:\\Pack\\QUILLFEN.LNG", "C:\\\x95\x5C\\QUILLFEN.LNG"},
    {"ShiftJisInstallerFolder", kExe, "D:\\\x95\x5C\\langinst.exe",
     [](FakePlatform& os) { os.UseShiftJis(); }, "QUILLFEN.LNG",
     "D:\\\x95\x5C\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG"},
    {"ShiftJisTrailByteBeforeName", kExe, "D:\\Pack\\\x95\x5Csetup.exe",
     [](FakePlatform& os) { os.UseShiftJis(); }, "QUILLFEN.LNG",
     "D:\\Pack\\QUILLFEN.LNG", "C:\\Programs\\App\\QUILLFEN.LNG"},
    // Started through a relative path: the folder of the full path counts,
    // whatever the current directory.
    {"RelativeStart", kExe, "..\\Pack\\langinst.exe",
     [](FakePlatform& os) {
       os.fullPaths["..\\Pack\\langinst.exe"] = "D:\\Pack\\langinst.exe";
     },
     "QUILLFEN.LNG", "D:\\Pack\\QUILLFEN.LNG",
     "C:\\Programs\\App\\QUILLFEN.LNG"},
    {"BareStart", kExe, "langinst.exe",
     [](FakePlatform& os) {
       os.fullPaths["langinst.exe"] = "E:\\Work\\langinst.exe";
     },
     "QUILLFEN.LNG", "E:\\Work\\QUILLFEN.LNG",
     "C:\\Programs\\App\\QUILLFEN.LNG"},
};

class Place : public FakeTest,
              public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Place, CopiedThenRenamed) {
  const PlaceCase& c = GetParam();
  Arrange(os);
  os.moduleFileName = c.installer;
  c.arrange(os);
  ProgramExePath = c.programExePath;

  EXPECT_TRUE(CopyToProgramDir(c.file));
  const std::string temporary = c.destination + "~new";
  EXPECT_EQ(os.CallsOf("copy"),
            Calls{"copy " + c.source + " > " + temporary + ": ok"});
  EXPECT_EQ(os.CallsOf("move"),
            Calls{"move " + temporary + " > " + c.destination + " 0x1: ok"});
  EXPECT_TRUE(os.Boxes().empty());
  EXPECT_EQ(ProgramExePath, c.programExePath);
}

INSTANTIATE_TEST_SUITE_P(
    CopyToProgramDir, Place, ::testing::ValuesIn(kPlaces), CaseName());

// The installer's folder is asked for afresh for every copy.
TEST_F(FakeTest, InstallerFolderFetchedForEveryCopy) {
  Arrange(os);
  ProgramExePath = kExe;
  CopyToProgramDir("a");
  CopyToProgramDir("b");
  EXPECT_EQ(os.CallsOf("full-path").size(), 2u);
  EXPECT_EQ(os.CallsOf("module-name").size(), 2u);
}

// Each step of putting one file in place, and what is left when one fails:
// the old file is only ever replaced by the rename of a whole copy, and no
// temporary file stays but a leftover that could not be removed. Each row
// states Windows' answers; those the suite under Wine shows too are a
// missing source, a full drive, a folder or read-only leftover, a folder in
// the destination's place.
const std::string kSource = "D:\\Pack\\QUILLFEN.LNG";
const std::string kTarget = "C:\\Programs\\App\\QUILLFEN.LNG";
const std::string kTemporary = kTarget + "~new";

struct StepCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  bool placed;
  Calls calls;  // after the installer's own path is fetched
  Calls left;   // temporaries left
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

void OldTarget(FakePlatform& os) {
  os.attributes[kTarget] = fake::kFileAttributeArchive;
}

const StepCase kSteps[] = {
    {"Replaced", OldTarget, true,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": ok"}, {}},
    {"New", Nothing, true,
     {kNoTemporary, "attributes " + kTarget + ": none", kCopy + ": ok",
      kMove + ": ok"},
     {}},
    // A read-only file cannot be deleted: writable first.
    {"ReadOnlyLeftoverRemoved",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = platform::kFileAttributeReadOnly;
     },
     true,
     {"attributes " + kTemporary + ": 0x1", kClear + ": ok", kDelete + ": ok",
      kOldTarget, kCopy + ": ok", kMove + ": ok"},
     {}},
    {"LeftoverNotRemovable",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = fake::kFileAttributeArchive;
       os.failing = {kDelete};
     },
     false,
     {"attributes " + kTemporary + ": 0x20", kClear + ": ok",
      kDelete + ": failed"},
     {kTemporary}},
    // DeleteFileA does not remove a folder.
    {"LeftoverIsFolder",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = platform::kFileAttributeDirectory;
       os.failing = {kDelete};
     },
     false,
     {"attributes " + kTemporary + ": 0x10", kClear + ": ok",
      kDelete + ": failed"},
     {}},
    // Windows refuses to replace it; refused here before anything is written.
    {"ReadOnlyTarget",
     [](FakePlatform& os) {
       os.attributes[kTarget] = platform::kFileAttributeReadOnly;
     },
     false, {kNoTemporary, "attributes " + kTarget + ": 0x1"}, {}},
    // Nothing written: there is no temporary file to clear or delete.
    {"CopyFails",
     [](FakePlatform& os) {
       OldTarget(os);
       os.failing = {kCopy, kClear, kDelete};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": failed", kClear + ": failed",
      kDelete + ": failed"},
     {}},
    // A full drive: the copy fails having written part of the file.
    {"CopyFailsPartWay",
     [](FakePlatform& os) {
       OldTarget(os);
       os.failing = {kCopy};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": failed", kClear + ": ok",
      kDelete + ": ok"},
     {}},
    // The copy has the source's attributes, read-only among them, so the
    // temporary file is made writable before it is deleted.
    {"RenameFails",
     [](FakePlatform& os) {
       OldTarget(os);
       os.failing = {kMove};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": failed",
      kClear + ": ok", kDelete + ": ok"},
     {}},
    {"TargetIsFolder",
     [](FakePlatform& os) {
       os.attributes[kTarget] = platform::kFileAttributeDirectory;
       os.failing = {kMove};
     },
     false,
     {kNoTemporary, "attributes " + kTarget + ": 0x10", kCopy + ": ok",
      kMove + ": failed", kClear + ": ok", kDelete + ": ok"},
     {}},
    {"CleanUpFailsToo",
     [](FakePlatform& os) {
       OldTarget(os);
       os.failing = {kMove, kClear, kDelete};
     },
     false,
     {kNoTemporary, kOldTarget, kCopy + ": ok", kMove + ": failed",
      kClear + ": failed", kDelete + ": failed"},
     {kTemporary}},
};

class Steps : public FakeTest,
              public ::testing::WithParamInterface<StepCase> {};

TEST_P(Steps, OldFileKeptOnFailure) {
  const StepCase& c = GetParam();
  Arrange(os);
  c.arrange(os);
  ProgramExePath = kExe;

  EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), c.placed);
  Calls calls = {"module-name 781: 20", "full-path D:\\Pack\\langinst.exe: 20"};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(os.Calls(), calls);
  EXPECT_EQ(Temporaries(os), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    CopyToProgramDir, Steps, ::testing::ValuesIn(kSteps), CaseName());

// The temporary name may be up to 777 bytes, the most a path under MAX_PATH
// characters takes in UTF-8; one longer fails with no call on it at all.
TEST_F(FakeTest, TemporaryNameLimit) {
  for (std::size_t length : {std::size_t{777}, std::size_t{778}}) {
    SCOPED_TRACE(length);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    // kProgramDir + name + "~new" of length bytes.
    std::string name(length - std::string(kProgramDir).size() - 4, 'n');
    std::string temporary = kProgramDir + name + "~new";
    ASSERT_EQ(temporary.size(), length);

    EXPECT_EQ(CopyToProgramDir(name), length == 777);
    Calls asked = os.CallsOf("attributes");
    if (length == 777) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked[0], "attributes " + temporary + ": none");
    } else {
      EXPECT_EQ(asked, Calls{});
      EXPECT_EQ(os.CallsOf("copy"), Calls{});
    }
  }
}

} // namespace
