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
using Calls = std::vector<std::string>;

const std::string kLng = "QUILLFEN.LNG";
const std::string kDstLng = "C:\\Programs\\App\\QUILLFEN.LNG";

void SetRaw(FakePlatform& os, std::uint32_t type, const std::string& bytes) {
  os.SetValue(kKey, kValue, type, fake::RawBytes(bytes));
}

std::string Ok(const std::string& call) { return call + ": ok"; }
std::string Failed(const std::string& call) { return call + ": error 2"; }

struct RunCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange; // on top of Arrange
  std::string arguments;                      // after the program's name
  std::vector<Box> boxes;
  Calls copies;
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
    // Windows refuses an open asking for rights the user lacks (Wine grants
    // every right, so this is stated here only).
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
    // Of no string type, but empty: not an error.
    {"ZeroLengthDword",
     [](FakePlatform& os) { SetRaw(os, fake::kRegDword, ""); }, "",
     {kNotInstalledBox}, {}, 2},
    {"Folder",
     [](FakePlatform& os) {
       Register(os, "C:\\Programs\\App");
       os.attributes["C:\\Programs\\App"] = {platform::kFileAttributeDirectory};
     },
     "", {kNotInstalledBox}, {}, 2},
    {"FileRemoved",
     [](FakePlatform& os) {
       Register(os);
       os.attributes.erase(kExe);
     },
     "", {kNotInstalledBox}, {}, 2},
    {"ExpandSzNotExpanded",
     [](FakePlatform& os) {
       os.attributes["C:\\Program Files\\App\\app.exe"] =
           {fake::kFileAttributeArchive};
       SetRaw(os, platform::kRegExpandSz,
              std::string("%ProgramFiles%\\App\\app.exe\0", 27));
     },
     "", {kNotInstalledBox}, {}, 2},
    // A pattern names no file, even where Windows would find one.
    {"Wildcard",
     [](FakePlatform& os) {
       Register(os, "C:\\Programs\\App\\*.exe");
       os.attributes["C:\\Programs\\App\\*.exe"] = {fake::kFileAttributeArchive};
     },
     "", {kNotInstalledBox}, {}, 2},
    {"AbsurdlyLong",
     [](FakePlatform& os) { Register(os, "C:\\" + std::string(5000, 'a')); },
     "", {kNotInstalledBox}, {}, 2},
    {"NotInstalledIgnoresArguments", [](FakePlatform&) {}, "a.txt b.txt",
     {kNotInstalledBox}, {}, 2},

    // Installed.
    {"NoArguments", [](FakePlatform& os) { Register(os); }, "",
     {kInstalledBox}, {Ok(CopyCall(kLng))}, 0},
    {"EveryCopySucceeds", [](FakePlatform& os) { Register(os); }, "extra.dat",
     {kInstalledBox}, {Ok(CopyCall("extra.dat")), Ok(CopyCall(kLng))}, 0},
    {"OneArgumentFails",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("a.txt")});
     },
     "a.txt b.txt", {{FileFailed("A.TXT"), kError}, kInstalledBox},
     {Failed(CopyCall("a.txt")), Ok(CopyCall("b.txt")), Ok(CopyCall(kLng))},
     3},
    {"LanguageFileMissing",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall(kLng)});
     },
     "", {kLanguageFailedBox}, {Failed(CopyCall(kLng))}, 4},
    // Refused before anything is written: no copy at all.
    {"LanguageFileWriteProtected",
     [](FakePlatform& os) {
       Register(os);
       os.attributes[kDstLng] = {platform::kFileAttributeReadOnly};
     },
     "", {kLanguageFailedBox}, {}, 4},
    {"OnlyNamedFileWriteProtected",
     [](FakePlatform& os) {
       Register(os);
       os.attributes["C:\\Programs\\App\\a.txt"] =
           {platform::kFileAttributeReadOnly};
     },
     "a.txt", {{FileFailed("A.TXT"), kError}, kInstalledBox},
     {Ok(CopyCall(kLng))}, 3},
    // Unpacked into the program's own folder: each file replaces itself.
    {"PackInProgramFolder",
     [](FakePlatform& os) {
       Register(os);
       os.moduleFileName = "C:\\Programs\\App\\langinst.exe";
     },
     "a.txt", {kInstalledBox},
     {Ok(CopyCall("a.txt", kProgramDir)), Ok(CopyCall(kLng, kProgramDir))}, 0},
    {"ArgumentFailsThenLanguageFileFails",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("a.txt"), CopyCall(kLng)});
     },
     "a.txt b.txt", {{FileFailed("A.TXT"), kError}, kLanguageFailedBox},
     {Failed(CopyCall("a.txt")), Ok(CopyCall("b.txt")),
      Failed(CopyCall(kLng))},
     4},
    // Windows refuses rights the user lacks; read rights are all the run
    // asks for.
    {"ReadOnlyRightsToKey",
     [](FakePlatform& os) {
       Register(os);
       os.RestrictKey(kKey, platform::kKeyRead);
     },
     "", {kInstalledBox}, {Ok(CopyCall(kLng))}, 0},
    {"ForwardSlashes",
     [](FakePlatform& os) {
       Register(os, "C:/Programs/App/app.exe");
       os.attributes["C:/Programs/App/app.exe"] = {fake::kFileAttributeArchive};
     },
     "", {kInstalledBox},
     {Ok("copy D:\\Pack\\QUILLFEN.LNG > C:/Programs/App/QUILLFEN.LNG~new "
         "fail-if-exists")},
     0},

    // The arguments as the command line gives them, each copied by its
    // name as given and named upper-case in its notice.
    {"LanguageFileNamedTwice", [](FakePlatform& os) { Register(os); },
     "QUILLFEN.LNG", {kInstalledBox},
     {Ok(CopyCall(kLng)), Ok(CopyCall(kLng))}, 0},
    {"QuotedNameWithBlank",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("Read Me.txt")});
     },
     "\"Read Me.txt\"", {{FileFailed("READ ME.TXT"), kError}, kInstalledBox},
     {Failed(CopyCall("Read Me.txt")), Ok(CopyCall(kLng))}, 3},
    {"UnquotedBlankSplits",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("Read")});
     },
     "Read Me.txt", {{FileFailed("READ"), kError}, kInstalledBox},
     {Failed(CopyCall("Read")), Ok(CopyCall("Me.txt")), Ok(CopyCall(kLng))},
     3},
    {"BytesAbove127KeptInNotice",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("caf\xE9-\xC4\xFF.txt")});
     },
     "caf\xE9-\xC4\xFF.txt",
     {{FileFailed("CAF\xE9-\xC4\xFF.TXT"), kError}, kInstalledBox},
     {Failed(CopyCall("caf\xE9-\xC4\xFF.txt")), Ok(CopyCall(kLng))}, 3},
    {"CaseKeptForCopy", [](FakePlatform& os) { Register(os); }, "Extra.Dat",
     {kInstalledBox}, {Ok(CopyCall("Extra.Dat")), Ok(CopyCall(kLng))}, 0},
    {"DotDotUsedUnchanged", [](FakePlatform& os) { Register(os); },
     "..\\x.txt", {kInstalledBox},
     {Ok(CopyCall("..\\x.txt")), Ok(CopyCall(kLng))}, 0},
    // Windows refuses a ':' inside a path.
    {"AbsoluteNameFails",
     [](FakePlatform& os) {
       Register(os);
       Fails(os, {CopyCall("C:\\x.txt")});
     },
     "C:\\x.txt", {{FileFailed("C:\\X.TXT"), kError}, kInstalledBox},
     {Failed(CopyCall("C:\\x.txt")), Ok(CopyCall(kLng))}, 3},
    {"LoneQuotesAreNoArgument", [](FakePlatform& os) { Register(os); },
     "\"\" \"\"", {kInstalledBox}, {Ok(CopyCall(kLng))}, 0},
    // A name longer than Windows takes fails before any copy.
    {"LongArgument", [](FakePlatform& os) { Register(os); },
     std::string(300, 'q'),
     {{FileFailed(std::string(300, 'Q')), kError}, kInstalledBox},
     {Ok(CopyCall(kLng))}, 3},

    // Unreadable value: the error report, exit 1, nothing copied.
    {"Dword",
     [](FakePlatform& os) {
       SetRaw(os, fake::kRegDword, std::string("\x01\0\0\0", 4));
     },
     "a.txt", {kInvalidTypeBox}, {}, 1},
    // Read once more after "more data", then given up.
    {"GrowsBeforeEveryRead",
     [](FakePlatform& os) {
       Register(os);
       os.beforeDataQuery = [](FakePlatform& self) {
         std::size_t length = std::size_t{100} << (2 * self.Queries().size());
         self.SetString(kKey, kValue, "C:\\" + std::string(length, 'a'));
       };
     },
     "", {{Report("Failed to get data for 'EXE Path'."), kReportStyle}}, {}, 1},
};

class Run : public FakeTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, ShowsCopiesAndExits) {
  const RunCase& c = GetParam();
  Arrange(os);
  c.arrange(os);
  if (!c.arguments.empty())
    os.commandLine += " " + c.arguments;

  EXPECT_EQ(InstallerMain(), c.exitCode);

  EXPECT_TRUE(BoxesAre(os, c.boxes));
  EXPECT_EQ(os.CallsOf("copy"), c.copies);
  EXPECT_EQ(ProgramExePath, "");
  // The key is closed by the end of the run, after the error report too,
  // and never twice.
  EXPECT_EQ(os.OpenKeyCount(), 0);
  EXPECT_EQ(os.BadCloses(), 0);
  EXPECT_EQ(Temporaries(os), Calls{});
  for (const fake::OpenCall& open : os.Opens()) {
    EXPECT_EQ(open.access, 0x20019u);
    EXPECT_EQ(open.subkey, "Software\\Omvek\\Quillfen");
    EXPECT_EQ(open.parent, platform::kCurrentUser);
  }
  EXPECT_LE(os.Opens().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Run, ::testing::ValuesIn(kRuns), CaseName());

// The key stays open through every copy and notice, each notice comes before
// the next copy starts, and the report of an unreadable value comes after
// the key is closed.
TEST_F(FakeTest, KeyOpenThroughoutAndNoticesInterleaved) {
  Arrange(os);
  Register(os);
  Fails(os, {CopyCall("a.txt"), CopyCall("c.txt")});
  os.commandLine += " a.txt b.txt c.txt";
  InstallerMain();

  Calls events;
  std::size_t next = 0;
  for (const fake::MessageBoxCall& box : os.Boxes()) {
    EXPECT_EQ(box.openKeys, 1);
    for (; next < box.callsBefore; ++next)
      if (os.Calls()[next].compare(0, 5, "copy ") == 0)
        events.push_back(os.Calls()[next]);
    events.push_back("box " + box.text.substr(0, 26));
  }
  EXPECT_EQ(events, (Calls{
                        Failed(CopyCall("a.txt")),
                        "box Cannot copy the file A.TXT",
                        Ok(CopyCall("b.txt")),
                        Failed(CopyCall("c.txt")),
                        "box Cannot copy the file C.TXT",
                        Ok(CopyCall(kLng)),
                        "box QUILLFEN.LNG was successfu",
                    }));
  // Nothing after the last notice but letting the next run in.
  EXPECT_EQ(Calls(os.Calls().begin() + static_cast<std::ptrdiff_t>(next),
                  os.Calls().end()),
            (Calls{"release 0x7c", "close 0x7c"}));

  Restart();
  Arrange(os);
  SetRaw(os, fake::kRegDword, std::string("\x01\0\0\0", 4));
  InstallerMain();
  ASSERT_EQ(os.Boxes().size(), 1u);
  EXPECT_EQ(os.Boxes()[0].openKeys, 0);
}

TEST_F(FakeTest, ProgramExePathHoldsRegisteredPathDuringRun) {
  Arrange(os);
  Register(os, "C:\\Programs\\App\\APP.exe");
  os.attributes["C:\\Programs\\App\\APP.exe"] = {fake::kFileAttributeArchive};
  EXPECT_EQ(ProgramExePath, "");
  RunInstaller();
  EXPECT_EQ(ProgramExePath, "C:\\Programs\\App\\APP.exe");
}

TEST_F(FakeTest, ExistenceTestTakesRegisteredPathUnchanged) {
  Arrange(os);
  const std::string expand = "%SystemDrive%\\Programs\\App\\app.exe";
  os.SetValue(kKey, kValue, platform::kRegExpandSz, fake::SzBytes(expand));
  InstallerMain();
  EXPECT_EQ(os.CallsOf("attributes"),
            Calls{"attributes " + expand + ": error 2"});
}

// With the installer's folder gone every copy fails: N arguments give N + 1
// error notices and exit code 4.
TEST_F(FakeTest, EveryCopyFails) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    Restart();
    Arrange(os);
    Register(os);
    Fails(os, {CopyCall(kLng)});
    std::vector<Box> expected;
    for (int i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      os.commandLine += " " + name;
      os.errors[CopyCall(name)] = {platform::kErrorFileNotFound};
      expected.push_back(
          {FileFailed("F" + std::to_string(i) + ".BIN"), kError});
    }
    expected.push_back(kLanguageFailedBox);

    EXPECT_EQ(InstallerMain(), 4);
    EXPECT_TRUE(BoxesAre(os, expected));
    EXPECT_EQ(os.CallsOf("copy").size(), static_cast<std::size_t>(n + 1));
  }
}

} // namespace
