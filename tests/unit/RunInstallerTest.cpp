// Whole runs through InstallerMain: what the user is shown, what is copied,
// the exit code, and the registry handled with read rights and closed.
#include "installer/ProgramExePath.h"
#include "installer/RunInstaller.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace world;
using fake::FakePlatform;

const std::string kSrcLng = "D:\\Pack\\QUILLFEN.LNG";
const std::string kDstLng = "C:\\Programs\\App\\QUILLFEN.LNG";
const std::string kDstTmp = kDstLng + "~new";

void SetRaw(FakePlatform& os, std::uint32_t type, const std::string& bytes) {
  os.SetValue(kKey, kValue, type, fake::RawBytes(bytes));
}

struct RunCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange; // on top of AddFiles
  std::string arguments;                      // after the program's name
  std::vector<Box> boxes;
  std::vector<Copy> copies;
  int exitCode;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) {
  return out << c.name;
}

const Box kNotInstalledBox{kNotInstalled, kError};
const Box kInstalledBox{kInstalled, kInformation};
const Box kLanguageFailedBox{kLanguageFailed, kError};
const Box kInvalidTypeBox{Report("Invalid data type for 'EXE Path'."),
                          kReportStyle};

const RunCase kRuns[] = {
    // Not installed: one notice, nothing copied, exit 2.
    {"KeyMissing", [](FakePlatform&) {}, "", {kNotInstalledBox}, {}, 2},
    {"KeyOnlyUnderLocalMachine",
     [](FakePlatform& os) {
       os.SetString(kKey, kValue, kExe, fake::kLocalMachine);
     },
     "", {kNotInstalledBox}, {}, 2},
    {"KeyNotOpenable",
     [](FakePlatform& os) {
       Register(os);
       os.RestrictKey(kKey, 0);
     },
     "", {kNotInstalledBox}, {}, 2},
    {"ValueMissing",
     [](FakePlatform& os) { os.SetString(kKey, "Version", "1.0"); }, "",
     {kNotInstalledBox}, {}, 2},
    {"ValueUnderParentKeyOnly",
     [](FakePlatform& os) {
       os.SetString("Software\\Omvek", kValue, kExe);
       os.AddKey(kKey);
     },
     "", {kNotInstalledBox}, {}, 2},
    {"EmptyString", [](FakePlatform& os) { Register(os, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"NulFirst",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegSz,
              std::string("\0C:\\Programs\\App\\app.exe", 25));
     },
     "", {kNotInstalledBox}, {}, 2},
    {"ZeroLengthSz", [](FakePlatform& os) { SetRaw(os, platform::kRegSz, ""); },
     "", {kNotInstalledBox}, {}, 2},
    {"ZeroLengthExpandSz",
     [](FakePlatform& os) { SetRaw(os, platform::kRegExpandSz, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"ZeroLengthDword",
     [](FakePlatform& os) { SetRaw(os, platform::kRegDword, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"ZeroLengthBinary",
     [](FakePlatform& os) { SetRaw(os, platform::kRegBinary, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"ZeroLengthMultiSz",
     [](FakePlatform& os) { SetRaw(os, platform::kRegMultiSz, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"ZeroLengthNone", [](FakePlatform& os) { SetRaw(os, 0, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"Folder", [](FakePlatform& os) { Register(os, "C:\\Programs\\App"); }, "",
     {kNotInstalledBox}, {}, 2},
    {"FolderWithBackslash",
     [](FakePlatform& os) { Register(os, "C:\\Programs\\App\\"); }, "",
     {kNotInstalledBox}, {}, 2},
    {"FileRemoved",
     [](FakePlatform& os) {
       Register(os);
       os.RemoveFile(kExe);
     },
     "", {kNotInstalledBox}, {}, 2},
    {"ExpandSzNotExpanded",
     [](FakePlatform& os) {
       os.AddFile("C:\\Program Files\\App\\app.exe");
       SetRaw(os, platform::kRegExpandSz,
              std::string("%ProgramFiles%\\App\\app.exe\0", 27));
     },
     "", {kNotInstalledBox}, {}, 2},
    // A pattern names no file, even where it would match the executable.
    {"Wildcard",
     [](FakePlatform& os) { Register(os, "C:\\Programs\\App\\*.exe"); }, "",
     {kNotInstalledBox}, {}, 2},
    {"QuestionMark",
     [](FakePlatform& os) { Register(os, "C:\\Programs\\App\\app.e?e"); },
     "", {kNotInstalledBox}, {}, 2},
    {"AbsurdlyLong",
     [](FakePlatform& os) { Register(os, "C:\\" + std::string(5000, 'a')); },
     "", {kNotInstalledBox}, {}, 2},
    {"NotInstalledIgnoresArguments", [](FakePlatform&) {}, "a.txt b.txt",
     {kNotInstalledBox}, {}, 2},

    // Installed.
    {"NoArguments", [](FakePlatform& os) { Register(os); }, "",
     {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},
    {"EveryCopySucceeds",
     [](FakePlatform& os) {
       Register(os);
       os.AddFile("D:\\Pack\\extra.dat");
     },
     "extra.dat", {kInstalledBox},
     {{"D:\\Pack\\extra.dat", "C:\\Programs\\App\\extra.dat~new", true},
      {kSrcLng, kDstTmp, true}},
     0},
    {"OneArgumentFails",
     [](FakePlatform& os) {
       Register(os);
       os.AddFile("D:\\Pack\\b.txt");
     },
     "a.txt b.txt", {{FileFailed("A.TXT"), kError}, kInstalledBox},
     {{"D:\\Pack\\a.txt", "C:\\Programs\\App\\a.txt~new", false},
      {"D:\\Pack\\b.txt", "C:\\Programs\\App\\b.txt~new", true},
      {kSrcLng, kDstTmp, true}},
     3},
    {"LanguageFileMissing",
     [](FakePlatform& os) {
       Register(os);
       os.RemoveFile(kSrcLng);
     },
     "", {kLanguageFailedBox}, {{kSrcLng, kDstTmp, false}}, 4},
    // Refused before anything is written: no copy at all.
    {"LanguageFileWriteProtected",
     [](FakePlatform& os) {
       Register(os);
       os.AddFile(kDstLng, fake::kFileAttributeReadOnly);
     },
     "", {kLanguageFailedBox}, {}, 4},
    {"OnlyNamedFileWriteProtected",
     [](FakePlatform& os) {
       Register(os);
       os.AddFile("D:\\Pack\\a.txt");
       os.AddFile("C:\\Programs\\App\\a.txt", fake::kFileAttributeReadOnly);
     },
     "a.txt", {{FileFailed("A.TXT"), kError}, kInstalledBox},
     {{kSrcLng, kDstTmp, true}}, 3},
    // Unpacked into the program's own folder: each file replaces itself.
    {"PackInProgramFolder",
     [](FakePlatform& os) {
       Register(os);
       os.moduleFileName = "C:\\Programs\\App\\langinst.exe";
       os.AddFile("C:\\Programs\\App\\QUILLFEN.LNG");
       os.AddFile("C:\\Programs\\App\\a.txt");
     },
     "a.txt", {kInstalledBox},
     {{"C:\\Programs\\App\\a.txt", "C:\\Programs\\App\\a.txt~new", true},
      {kDstLng, kDstTmp, true}},
     0},
    {"ArgumentFailsThenLanguageFileFails",
     [](FakePlatform& os) {
       Register(os);
       os.RemoveFile(kSrcLng);
       os.AddFile("D:\\Pack\\b.txt");
     },
     "a.txt b.txt", {{FileFailed("A.TXT"), kError}, kLanguageFailedBox},
     {{"D:\\Pack\\a.txt", "C:\\Programs\\App\\a.txt~new", false},
      {"D:\\Pack\\b.txt", "C:\\Programs\\App\\b.txt~new", true},
      {kSrcLng, kDstTmp, false}},
     4},
    {"NamesMatchWithoutCase",
     [](FakePlatform& os) {
       os.SetString("SOFTWARE\\omvek\\QUILLFEN", "exe path",
                    "c:\\PROGRAMS\\app\\APP.EXE");
     },
     "", {kInstalledBox},
     {{kSrcLng, "c:\\PROGRAMS\\app\\QUILLFEN.LNG~new", true}}, 0},
    {"ExpandSzWithoutReference",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegExpandSz,
              std::string("C:\\Programs\\App\\app.exe\0", 24));
     },
     "", {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},
    {"NoTerminator",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegSz, "C:\\Programs\\App\\app.exe");
     },
     "", {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},
    {"EmbeddedNul",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegSz,
              std::string("C:\\Programs\\App\\app.exe\0D:\\other\\x.exe\0",
                          40));
     },
     "", {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},
    {"ReadOnlyRightsToKey",
     [](FakePlatform& os) {
       Register(os);
       os.RestrictKey(kKey, platform::kKeyRead);
     },
     "", {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},
    {"ForwardSlashes",
     [](FakePlatform& os) { Register(os, "C:/Programs/App/app.exe"); }, "",
     {kInstalledBox}, {{kSrcLng, "C:/Programs/App/QUILLFEN.LNG~new", true}}, 0},
    {"ReadOnlyExecutable",
     [](FakePlatform& os) {
       Register(os);
       os.AddFile(kExe, fake::kFileAttributeReadOnly);
     },
     "", {kInstalledBox}, {{kSrcLng, kDstTmp, true}}, 0},

    // Unreadable value: the error report, exit 1, nothing copied.
    {"Dword",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegDword, std::string("\x01\0\0\0", 4));
     },
     "a.txt", {kInvalidTypeBox}, {}, 1},
    {"Binary",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegBinary, "C:\\Programs\\App\\app.exe");
     },
     "", {kInvalidTypeBox}, {}, 1},
    {"MultiSz",
     [](FakePlatform& os) {
       SetRaw(os, platform::kRegMultiSz,
              std::string("C:\\Programs\\App\\app.exe\0\0", 25));
     },
     "", {kInvalidTypeBox}, {}, 1},
    {"NoneWithData", [](FakePlatform& os) { SetRaw(os, 0, "x"); }, "",
     {kInvalidTypeBox}, {}, 1},
    // Read once more after "more data", then given up.
    {"GrowsBeforeEveryRead",
     [](FakePlatform& os) {
       Register(os);
       os.beforeDataQuery = [](FakePlatform& self) {
         std::size_t length = 100 + 10 * self.Queries().size();
         self.SetString(kKey, kValue, "C:\\" + std::string(length, 'a'));
       };
     },
     "", {{Report("Failed to get data for 'EXE Path'."), kReportStyle}}, {}, 1},
};

class Run : public FakeTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, ShowsCopiesAndExits) {
  const RunCase& c = GetParam();
  AddFiles(os);
  c.arrange(os);
  if (!c.arguments.empty())
    os.commandLine += " " + c.arguments;

  EXPECT_EQ(InstallerMain(), c.exitCode);

  EXPECT_TRUE(BoxesAre(os, c.boxes));
  EXPECT_TRUE(CopiesAre(os, c.copies));
  EXPECT_EQ(ProgramExePath, "");
  // A run that reaches its end has closed every key it opened; after the
  // error report the end of the process may release it instead. Nothing is
  // ever closed twice.
  if (c.exitCode != 1) {
    EXPECT_EQ(os.OpenKeyCount(), 0);
  }
  EXPECT_EQ(Temporaries(os), std::vector<std::string>{});
  EXPECT_EQ(os.BadCloses(), 0);
  for (const fake::OpenCall& open : os.Opens()) {
    EXPECT_EQ(open.access, 0x20019u);
    EXPECT_EQ(open.subkey, "Software\\Omvek\\Quillfen");
    EXPECT_EQ(open.parent, platform::kCurrentUser);
  }
  EXPECT_LE(os.Opens().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Run, ::testing::ValuesIn(kRuns), CaseName());

// The key stays open through every copy and notice, and each notice comes
// before the next copy starts.
TEST_F(FakeTest, KeyOpenThroughoutAndNoticesInterleaved) {
  AddFiles(os);
  Register(os);
  os.AddFile("D:\\Pack\\b.txt");
  os.commandLine += " a.txt b.txt c.txt";
  InstallerMain();

  ASSERT_EQ(os.Copies().size(), 4u);
  ASSERT_EQ(os.Boxes().size(), 3u);
  std::vector<std::string> events(7);
  for (const auto& copy : os.Copies()) {
    EXPECT_EQ(copy.openKeys, 1);
    events.at(static_cast<std::size_t>(copy.sequence)) = "copy " + copy.source;
  }
  for (const auto& box : os.Boxes()) {
    EXPECT_EQ(box.openKeys, 1);
    events.at(static_cast<std::size_t>(box.sequence)) =
        "box " + box.text.substr(0, 26);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "copy D:\\Pack\\a.txt",
                        "box Cannot copy the file A.TXT",
                        "copy D:\\Pack\\b.txt",
                        "copy D:\\Pack\\c.txt",
                        "box Cannot copy the file C.TXT",
                        "copy D:\\Pack\\QUILLFEN.LNG",
                        "box QUILLFEN.LNG was successfu",
                    }));
}

TEST_F(FakeTest, ProgramExePathHoldsRegisteredPathDuringRun) {
  AddFiles(os);
  Register(os, "C:\\Programs\\App\\APP.exe");
  EXPECT_EQ(ProgramExePath, "");
  RunInstaller();
  EXPECT_EQ(ProgramExePath, "C:\\Programs\\App\\APP.exe");
}

TEST_F(FakeTest, ExistenceTestTakesRegisteredPathUnchanged) {
  AddFiles(os);
  const std::string expand = "%SystemDrive%\\Programs\\App\\app.exe";
  os.SetValue(kKey, kValue, platform::kRegExpandSz, fake::SzBytes(expand));
  InstallerMain();
  EXPECT_EQ(os.FileCalls(), std::vector<std::string>{"attributes " + expand +
                                                     ": none"});
}

// Full access is refused for a user with read rights only; the installer
// asks for read rights, so it still finds the application.
TEST_F(FakeTest, ReadOnlyRightsRefuseFullAccess) {
  Register(os);
  os.RestrictKey(kKey, platform::kKeyRead);
  platform::RegKey key = 0;
  EXPECT_EQ(os.OpenRegKey(platform::kCurrentUser, kKey, platform::kKeyAllAccess,
                          key),
            platform::kRegAccessDenied);
  EXPECT_EQ(
      os.OpenRegKey(platform::kCurrentUser, kKey, platform::kKeyRead, key),
      platform::kRegSuccess);
  EXPECT_EQ(os.CloseRegKey(key), platform::kRegSuccess);
}

// A value that shrinks between the size query and the data query is read at
// the size the data query reports, not at the size first asked for.
TEST_F(FakeTest, ShrunkValueReadAtReportedSize) {
  AddFiles(os);
  os.AddFile("C:\\Programs\\app.exe");
  Register(os, "C:\\Programs\\App\\app.exe-and-more");
  os.beforeDataQuery = [](FakePlatform& self) {
    self.SetValue(kKey, kValue, platform::kRegSz,
                  fake::RawBytes("C:\\Programs\\app.exe"));
  };
  EXPECT_EQ(InstallerMain(), 0);
  EXPECT_TRUE(BoxesAre(os, {kInstalledBox}));
  EXPECT_TRUE(CopiesAre(
      os, {{kSrcLng, "C:\\Programs\\QUILLFEN.LNG~new", true}}));
}

// --- Arguments --------------------------------------------------------------

struct ArgumentCase {
  const char* name;
  std::string arguments;
  std::vector<const char*> present; // files in D:\Pack besides the LNG
  std::vector<Box> boxes;
  std::vector<Copy> copies;
  int exitCode;
};

std::ostream& operator<<(std::ostream& out, const ArgumentCase& c) {
  return out << c.name;
}

const ArgumentCase kArgumentRuns[] = {
    {"LanguageFileNamedTwice", "QUILLFEN.LNG", {}, {kInstalledBox},
     {{kSrcLng, kDstTmp, true}, {kSrcLng, kDstTmp, true}}, 0},
    {"QuotedNameWithBlank", "\"Read Me.txt\"", {},
     {{FileFailed("READ ME.TXT"), kError}, kInstalledBox},
     {{"D:\\Pack\\Read Me.txt", "C:\\Programs\\App\\Read Me.txt~new", false},
      {kSrcLng, kDstTmp, true}}, 3},
    {"UnquotedBlankSplits", "Read Me.txt", {"D:\\Pack\\Me.txt"},
     {{FileFailed("READ"), kError}, kInstalledBox},
     {{"D:\\Pack\\Read", "C:\\Programs\\App\\Read~new", false},
      {"D:\\Pack\\Me.txt", "C:\\Programs\\App\\Me.txt~new", true},
      {kSrcLng, kDstTmp, true}}, 3},
    {"BytesAbove127KeptInNotice", "caf\xE9-\xC4\xFF.txt", {},
     {{FileFailed("CAF\xE9-\xC4\xFF.TXT"), kError}, kInstalledBox},
     {{"D:\\Pack\\caf\xE9-\xC4\xFF.txt",
       "C:\\Programs\\App\\caf\xE9-\xC4\xFF.txt~new", false},
      {kSrcLng, kDstTmp, true}}, 3},
    {"CaseKeptForCopy", "Extra.Dat", {"D:\\Pack\\extra.dat"}, {kInstalledBox},
     {{"D:\\Pack\\Extra.Dat", "C:\\Programs\\App\\Extra.Dat~new", true},
      {kSrcLng, kDstTmp, true}}, 0},
    {"DotDotUsedUnchanged", "..\\x.txt", {"D:\\x.txt"}, {kInstalledBox},
     {{"D:\\Pack\\..\\x.txt", "C:\\Programs\\App\\..\\x.txt~new", true},
      {kSrcLng, kDstTmp, true}}, 0},
    {"AbsoluteNameFails", "C:\\x.txt", {},
     {{FileFailed("C:\\X.TXT"), kError}, kInstalledBox},
     {{"D:\\Pack\\C:\\x.txt", "C:\\Programs\\App\\C:\\x.txt~new", false},
      {kSrcLng, kDstTmp, true}}, 3},
    {"LoneQuotesAreNoArgument", "\"\" \"\"", {}, {kInstalledBox},
     {{kSrcLng, kDstTmp, true}}, 0},
    {"LongArgument", std::string(300, 'q'), {},
     {{FileFailed(std::string(300, 'Q')), kError}, kInstalledBox},
     {{"D:\\Pack\\" + std::string(300, 'q'),
       "C:\\Programs\\App\\" + std::string(300, 'q') + "~new", false},
      {kSrcLng, kDstTmp, true}}, 3},
};

class Arguments : public FakeTest,
                  public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, CopiedAndReported) {
  const ArgumentCase& c = GetParam();
  AddFiles(os);
  Register(os);
  for (const char* path : c.present)
    os.AddFile(path);
  os.commandLine += " " + c.arguments;

  EXPECT_EQ(InstallerMain(), c.exitCode);
  EXPECT_TRUE(BoxesAre(os, c.boxes));
  EXPECT_TRUE(CopiesAre(os, c.copies));
}

INSTANTIATE_TEST_SUITE_P(
    Run, Arguments, ::testing::ValuesIn(kArgumentRuns), CaseName());

// With the installer folder gone every copy fails: N arguments give N + 1
// error notices and exit code 4.
TEST_F(FakeTest, EveryCopyFails) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    fake::FakePlatform machine;
    platform::InstallPlatform(&machine);
    Register(machine);
    machine.AddFile(kExe);
    machine.commandLine = "langinst.exe";
    std::vector<Box> expected;
    for (int i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      machine.commandLine += " " + name;
      expected.push_back(
          {FileFailed("F" + std::to_string(i) + ".BIN"), kError});
    }
    expected.push_back(kLanguageFailedBox);

    EXPECT_EQ(InstallerMain(), 4);
    EXPECT_TRUE(BoxesAre(machine, expected));
    EXPECT_EQ(machine.Copies().size(), static_cast<std::size_t>(n + 1));
    platform::InstallPlatform(&os);
  }
}

} // namespace
