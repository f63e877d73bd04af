#include "installer/CopyToProgramDir.h"
#include "installer/ProgramExePath.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <sstream>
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
  EXPECT_EQ(os.CallsOf("flush"), Calls{"flush " + temporary + " 0x7: ok"});
  EXPECT_EQ(os.CallsOf("move"),
            Calls{"move " + temporary + " > " + c.destination + " 0x9: ok"});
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

// Each step of putting one file in place, by Windows' answer at each step,
// and what is left when one fails: the old file is replaced only by the
// rename of a whole copy that has reached the disk, or, where Windows refuses
// that way, by a plain copy over it; no temporary stays but one that could not
// be removed. Those the suite under Wine shows too: a missing source, a full
// drive, a folder or read-only leftover, a folder in the destination's place,
// a held file, a folder that refuses new files.
const std::string kSource = "D:\\Pack\\QUILLFEN.LNG";
const std::string kTarget = "C:\\Programs\\App\\QUILLFEN.LNG";
const std::string kTemporary = kTarget + "~new";
constexpr std::uint32_t kNone = platform::kInvalidFileAttributes;
constexpr std::uint32_t kArchive = fake::kFileAttributeArchive;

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

std::string Ok(const std::string& call) { return call + ": ok"; }
std::string Error(const std::string& call, platform::WinError error) {
  return call + ": error " + std::to_string(error);
}
std::string Look(const std::string& path, std::uint32_t attributes) {
  return "attributes " + path + ": 0x" +
         (std::ostringstream() << std::hex << attributes).str();
}
std::string Missing(const std::string& path) {
  return "attributes " + path + ": error 2";
}

const std::string kCopy = "copy " + kSource + " > " + kTemporary;
const std::string kCopyInPlace = "copy " + kSource + " > " + kTarget;
const std::string kFlush = "flush " + kTemporary + " 0x7";
const std::string kFlushInPlace = "flush " + kTarget + " 0x7";
const std::string kMove = "move " + kTemporary + " > " + kTarget + " 0x9";
const std::string kClear = "set-attributes " + kTemporary + " 0x80";
const std::string kDelete = "delete " + kTemporary;
const std::string kPause = "pause 100";
// The sizes compared after a flush: the copy's, then the source's.
std::string Size(const std::string& path,
                 std::uint64_t size = FakePlatform::kDefaultFileSize) {
  return "size " + path + ": 0x20 " + std::to_string(size);
}
const std::string kTemporarySize = Size(kTemporary);
const std::string kTargetSize = Size(kTarget);
const std::string kSourceSize = Size(kSource);

// Before the copy the temporary is missing; after it, it is there with
// attributes; once deleted, missing again.
void Temporary(FakePlatform& os, std::uint32_t attributes = kArchive) {
  os.attributes[kTemporary] = {kNone, attributes, attributes, kNone};
}
void OldTarget(FakePlatform& os) { os.attributes[kTarget] = {kArchive}; }
void Copied(FakePlatform& os) {
  OldTarget(os);
  Temporary(os);
}

// The leftover check that finds nothing, the old file, the copy.
const Calls kStart = {Missing(kTemporary), Look(kTarget, kArchive),
                      Ok(kCopy)};
// The temporary is there, so it is removed, and found gone.
const Calls kRemoved = {Look(kTemporary, kArchive), Ok(kClear), Ok(kDelete),
                        Missing(kTemporary)};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Ten tries of call refused with error, a pause between two.
Calls Refused(const std::string& call, platform::WinError error) {
  Calls calls;
  for (int i = 0; i < 10; ++i) {
    if (i > 0)
      calls.push_back(kPause);
    calls.push_back(Error(call, error));
  }
  return calls;
}

const StepCase kSteps[] = {
    {"Replaced", Copied, true,
     Join({kStart, {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize, Ok(kMove)}}), {}},
    {"New", [](FakePlatform& os) { Temporary(os); }, true,
     {Missing(kTemporary), Missing(kTarget), Ok(kCopy),
      Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize, Ok(kMove)},
     {}},
    // The copy has the pack file's read-only attribute (a CD): cleared, the
    // rest kept, so that the next pack can replace the file.
    {"ReadOnlyPackFileCleared",
     [](FakePlatform& os) {
       OldTarget(os);
       Temporary(os, 0x21);
     },
     true,
     Join({kStart,
           {Look(kTemporary, 0x21),
            Ok("set-attributes " + kTemporary + " 0x20"), Ok(kFlush), kTemporarySize, kSourceSize,
            Ok(kMove)}}),
     {}},
    {"ReadOnlyAloneClearedToNormal",
     [](FakePlatform& os) {
       OldTarget(os);
       Temporary(os, platform::kFileAttributeReadOnly);
     },
     true,
     Join({kStart, {Look(kTemporary, 0x1), Ok(kClear), Ok(kFlush), kTemporarySize, kSourceSize, Ok(kMove)}}),
     {}},
    // Not cleared, it would be installed read-only: a failed copy.
    {"ReadOnlyNotCleared",
     [](FakePlatform& os) {
       OldTarget(os);
       Temporary(os, 0x21);
       os.errors["set-attributes " + kTemporary + " 0x20"] = {5};
     },
     false,
     Join({kStart,
           {Look(kTemporary, 0x21),
            Error("set-attributes " + kTemporary + " 0x20", 5),
            Look(kTemporary, 0x21), Ok(kClear), Ok(kDelete),
            Missing(kTemporary)}}),
     {}},
    // Left by a killed run or a power cut: removed first, read-only or not.
    {"LeftoverRemoved",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {0x21, kNone, kArchive};
     },
     true,
     {Look(kTemporary, 0x21), Ok(kClear), Ok(kDelete), Missing(kTemporary),
      Look(kTarget, kArchive), Ok(kCopy), Look(kTemporary, kArchive),
      Ok(kFlush), kTemporarySize, kSourceSize, Ok(kMove)},
     {}},
    {"LeftoverNotRemovable",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.errors[kDelete] = {5};
     },
     false,
     {Look(kTemporary, kArchive), Ok(kClear), Error(kDelete, 5),
      Look(kTemporary, kArchive)},
     {kTemporary}},
    // Wine says the delete succeeded in a folder the user may not write.
    {"LeftoverDeletedButStillThere",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
     },
     false,
     {Look(kTemporary, kArchive), Ok(kClear), Ok(kDelete),
      Look(kTemporary, kArchive)},
     {kTemporary}},
    // Deleted while another process holds it: its name stays taken.
    {"LeftoverDeletePending",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.errors["attributes " + kTemporary] = {0, 5};
     },
     false,
     {Look(kTemporary, kArchive), Ok(kClear), Ok(kDelete),
      Error("attributes " + kTemporary, 5)},
     {kTemporary}},
    // DeleteFileA does not remove a folder.
    {"LeftoverIsFolder",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {platform::kFileAttributeDirectory};
       os.errors[kDelete] = {5};
     },
     false,
     {Look(kTemporary, 0x10), Ok(kClear), Error(kDelete, 5),
      Look(kTemporary, 0x10)},
     {}},
    // Windows refuses to replace it; refused here before anything is written.
    {"ReadOnlyTarget",
     [](FakePlatform& os) {
       os.attributes[kTarget] = {platform::kFileAttributeReadOnly};
     },
     false, {Missing(kTemporary), Look(kTarget, 0x1)}, {}},
    // Nothing written: there is no temporary file to remove.
    {"SourceMissing",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {2};
     },
     false,
     {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 2),
      Missing(kTemporary)},
     {}},
    // A full drive: the copy fails having written part of the file, which
    // goes; the old file stays, never copied over in place.
    {"DriveFullPartWay",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kNone, kArchive, kNone};
       os.errors[kCopy] = {112};
     },
     false,
     Join({{Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 112)},
           kRemoved}),
     {}},
    {"FlushBusyOnce",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {32, 0};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Error(kFlush, 32), kPause, Ok(kFlush), kTemporarySize, kSourceSize,
            Ok(kMove)}}),
     {}},
    {"FlushRefusedForGood",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {5};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive)}, Refused(kFlush, 5), kRemoved}),
     {}},
    // A disk error is not a holder: no retry.
    {"FlushDiskError",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {1117};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive), Error(kFlush, 1117)}, kRemoved}),
     {}},
    {"RenameBusyOnce",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {33, 0};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize, Error(kMove, 33), kPause,
            Ok(kMove)}}),
     {}},
    // A running Quillfen holds the file sharing write: the rename over it
    // is refused whatever it shares, the plain copy over it is not.
    {"RenameRefusedInPlace",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {5};
     },
     true,
     Join({kStart, {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize}, Refused(kMove, 5),
           kRemoved,
           {Ok(kCopyInPlace), Look(kTarget, kArchive), Ok(kFlushInPlace), kTargetSize, kSourceSize}}),
     {}},
    // Where the temporary cannot be removed, the old file is not touched.
    {"RenameRefusedTemporaryStays",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kNone, kArchive};
       os.errors[kMove] = {32};
       os.errors[kDelete] = {5};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize},
           Refused(kMove, 32),
           {Look(kTemporary, kArchive), Ok(kClear), Error(kDelete, 5),
            Look(kTemporary, kArchive)}}),
     {kTemporary}},
    // Held sharing read only: the plain copy is refused too, the old file
    // kept.
    {"RenameRefusedInPlaceRefused",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {5};
       os.errors[kCopyInPlace] = {32};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize}, Refused(kMove, 5),
           kRemoved, {Error(kCopyInPlace, 32)}}),
     {}},
    // The folder lets the user change the file but not create one.
    {"TemporaryRefusedInPlace",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {5};
     },
     true,
     {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 5),
      Missing(kTemporary), Ok(kCopyInPlace), Look(kTarget, kArchive),
      Ok(kFlushInPlace), kTargetSize, kSourceSize},
     {}},
    // In place too the copy takes the pack file's read-only attribute, and
    // loses it again; a flush that fails there is no failure.
    {"InPlaceReadOnlyClearedFlushFails",
     [](FakePlatform& os) {
       os.attributes[kTarget] = {kArchive, 0x21};
       os.errors[kCopy] = {5};
       os.errors[kFlushInPlace] = {1117};
     },
     true,
     {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 5),
      Missing(kTemporary), Ok(kCopyInPlace), Look(kTarget, 0x21),
      Ok("set-attributes " + kTarget + " 0x20"), Error(kFlushInPlace, 1117), kTargetSize,
      kSourceSize},
     {}},
    // Nothing to replace in place: a new file must be made.
    {"TemporaryRefusedNoOldFile",
     [](FakePlatform& os) { os.errors[kCopy] = {5}; }, false,
     {Missing(kTemporary), Missing(kTarget), Error(kCopy, 5),
      Missing(kTemporary)},
     {}},
    // A folder in the destination's place is never written into.
    {"TargetIsFolder",
     [](FakePlatform& os) {
       Temporary(os);
       os.attributes[kTarget] = {platform::kFileAttributeDirectory};
       os.errors[kMove] = {5};
     },
     false,
     Join({{Missing(kTemporary), Look(kTarget, 0x10), Ok(kCopy),
            Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize},
           Refused(kMove, 5), kRemoved}),
     {}},
    {"CleanUpFailsToo",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kNone, kArchive};
       os.errors[kMove] = {3};
       os.errors[kClear] = {5};
       os.errors[kDelete] = {5};
     },
     false,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kSourceSize, Error(kMove, 3),
            Look(kTemporary, kArchive), Error(kClear, 5), Error(kDelete, 5),
            Look(kTemporary, kArchive)}}),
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

// Which of Windows' answers send a file in place: only a refusal of the
// temporary's creation (access denied) or of the rename (access denied,
// sharing or lock violation), and only over an existing file. A full drive
// (112, 39), a missing file or folder (2, 3), a read error keep the old file.
TEST_F(FakeTest, InPlaceOnlyWhereRefused) {
  struct Decision {
    const char* step;
    platform::WinError error;
    bool inPlace;
  };
  const Decision kDecisions[] = {
      {"copy", 5, true},    {"copy", 2, false},    {"copy", 3, false},
      {"copy", 32, false},  {"copy", 33, false},   {"copy", 39, false},
      {"copy", 112, false}, {"copy", 1117, false}, {"copy", 23, false},
      {"move", 5, true},    {"move", 32, true},    {"move", 33, true},
      {"move", 2, false},   {"move", 3, false},    {"move", 17, false},
      {"move", 112, false}, {"move", 183, false},  {"move", 1117, false},
  };
  for (const Decision& d : kDecisions) {
    for (bool oldFile : {true, false}) {
      SCOPED_TRACE(std::string(d.step) + " " + std::to_string(d.error) +
                   (oldFile ? " over an old file" : " with none"));
      Restart();
      Arrange(os);
      ProgramExePath = kExe;
      bool copyFails = std::string(d.step) == "copy";
      // A copy that fails leaves no temporary here; one that succeeds does.
      if (!copyFails)
        Temporary(os);
      if (oldFile)
        OldTarget(os);
      os.errors[copyFails ? kCopy : kMove] = {d.error};

      bool inPlace = d.inPlace && oldFile;
      EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), inPlace);
      EXPECT_EQ(os.CallsOf("copy").size(), inPlace ? 2u : 1u);
      EXPECT_EQ(Temporaries(os), Calls{});
    }
  }
}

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
      EXPECT_EQ(asked[0], "attributes " + temporary + ": error 2");
    } else {
      EXPECT_EQ(asked, Calls{});
      EXPECT_EQ(os.CallsOf("copy"), Calls{});
    }
  }
}

} // namespace
