#include "installer/Confinement.h"
#include "installer/CopyToProgramDir.h"
#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include "platform/Paths.h"

#include <algorithm>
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
  EXPECT_EQ(os.CallsOf("hold"), Calls{"hold " + c.source + ": 0x5c"});
  EXPECT_EQ(os.CallsOf("copy"),
            Calls{"copy " + c.source + " > " + temporary +
                  " fail-if-exists: ok"});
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
// that way, by a write over it in place from a whole copy of this run's own;
// no temporary stays but one that could not be removed. The pack's file is
// held from the start and read only through that handle. Those the suite
// under Wine shows too: a missing source, a full drive, a folder or
// read-only leftover, a folder in the destination's place, a held file, a
// folder that refuses new files.
const std::string kSource = "D:\\Pack\\QUILLFEN.LNG";
const std::string kTarget = "C:\\Programs\\App\\QUILLFEN.LNG";
const std::string kTemporary = kTarget + "~new";
const std::string kLocal =
    "C:\\Users\\Ann\\AppData\\Local\\Temp\\langinst-0001020304050607.tmp";
constexpr std::uint32_t kNone = platform::kInvalidFileAttributes;
constexpr std::uint32_t kArchive = fake::kFileAttributeArchive;

struct StepCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  bool placed;
  Calls calls;  // after the installer's own path is fetched
  Calls left;   // temporaries left
  // Whether a file that fails keeps its old bytes: not once a write in
  // place has begun.
  bool oldKept = true;
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) {
  return out << c.name;
}

std::string Ok(const std::string& call) { return call + ": ok"; }
std::string Error(const std::string& call, platform::WinError error) {
  return call + ": error " + std::to_string(error);
}
std::string Hex(std::uint64_t value) {
  std::ostringstream hex;
  hex << "0x" << std::hex << value;
  return hex.str();
}
std::string Look(const std::string& path, std::uint32_t attributes) {
  return "attributes " + path + ": " + Hex(attributes);
}
std::string Missing(const std::string& path) {
  return "attributes " + path + ": error 2";
}

const std::string kCopy =
    "copy " + kSource + " > " + kTemporary + " fail-if-exists";
const std::string kFlush = "flush " + kTemporary + " 0x7";
const std::string kMove = "move " + kTemporary + " > " + kTarget + " 0x9";
const std::string kClear = "set-attributes " + kTemporary + " 0x80";
const std::string kDelete = "delete " + kTemporary;
const std::string kPause = "pause 100";
// The size compared after a flush: the copy's, against the held source's.
std::string Size(const std::string& path,
                 std::uint64_t size = FakePlatform::kDefaultFileSize) {
  return "size " + path + ": 0x20 " + std::to_string(size);
}
const std::string kTemporarySize = Size(kTemporary);

// The facts of an open file as the fake records them.
std::string Facts(const std::string& handle,
                  std::uint32_t attributes = kArchive,
                  std::uint64_t size = FakePlatform::kDefaultFileSize,
                  std::uint32_t links = 1) {
  return "facts " + handle + ": " + Hex(attributes) + " " +
         std::to_string(links) + " " + std::to_string(size);
}
// The pack's file held first and let go last.
const std::string kHold = "hold " + kSource + ": 0x5c";
const Calls kHeld = {kHold, Facts("0x5c")};
const std::string kRelease = "close 0x5c";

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

// The source held, the leftover check that finds nothing, the old file, the
// copy.
const Calls kStart = {kHold, Facts("0x5c"), Missing(kTemporary),
                      Look(kTarget, kArchive), Ok(kCopy)};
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

// The leftover found, opened as itself and judged where it stands: its
// folder's final path and its name; the facts asked by the judgement.
Calls LeftoverJudged(std::uint32_t attributes) {
  return {Look(kTemporary, attributes),
          "open-itself " + kTemporary + ": 0x7000",
          "full-path " + kTemporary + ": 32",
          "query C:\\Programs\\App\\: 0x3000",
          "final-path 0x3000 781: 19",
          "close 0x3000",
          "final-path 0x7000 781: 36",
          Facts("0x7000", attributes)};
}

// All of from copied over to from their first bytes, ended, flushed and
// checked whole.
Calls Through(const std::string& from, const std::string& to,
              std::uint64_t size = FakePlatform::kDefaultFileSize) {
  return {Ok("rewind " + from),
          Ok("rewind " + to),
          "read " + from + " 65536: " + std::to_string(size),
          Ok("write " + to + " " + std::to_string(size)),
          "read " + from + " 65536: 0",
          Ok("end-file " + to),
          Ok("flush-handle " + to),
          Facts(to, kArchive, size)};
}
// The old file opened to write, judged to have room, written from from.
// Emptied first, as CopyFile does: a file another process has mapped
// refuses that before a byte of it changes.
Calls InPlace(const std::string& from) {
  return Join({{"open-to-write " + kTarget + ": 0x6000", Facts("0x6000"),
                "free-space C:\\Programs\\App\\: 1073741824",
                Ok("end-file 0x6000")},
               Through(from, "0x6000"),
               {"close 0x6000"}});
}
// The rename refused: the checked temporary, held, is what is written in
// place; then it goes.
const Calls kFromTemporary =
    Join({{"hold " + kTemporary + ": 0x4000", Facts("0x4000")},
          InPlace("0x4000"),
          {"close 0x4000"},
          kRemoved});
// No temporary to read: a whole copy in the user's temporary folder, read
// through the handle that made it, removed with it.
const Calls kFromLocalCopy =
    Join({{"temp-folder 781: 32", "random 8: ok",
           "create-new " + kLocal + " 0x0 temporary: 0x5000"},
          Through("0x5c", "0x5000"),
          InPlace("0x5000"),
          {Ok("delete-handle 0x5000"), "close 0x5000"}});

const StepCase kSteps[] = {
    {"Replaced", Copied, true,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Ok(kMove)}}),
     {}},
    {"New", [](FakePlatform& os) { Temporary(os); }, true,
     Join({kHeld,
           {Missing(kTemporary), Missing(kTarget), Ok(kCopy),
            Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Ok(kMove)}}),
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
            Ok("set-attributes " + kTemporary + " 0x20"), Ok(kFlush),
            kTemporarySize, kRelease, Ok(kMove)}}),
     {}},
    {"ReadOnlyAloneClearedToNormal",
     [](FakePlatform& os) {
       OldTarget(os);
       Temporary(os, platform::kFileAttributeReadOnly);
     },
     true,
     Join({kStart,
           {Look(kTemporary, 0x1), Ok(kClear), Ok(kFlush), kTemporarySize,
            kRelease, Ok(kMove)}}),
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
            Missing(kTemporary), kRelease}}),
     {}},
    // Left by a killed run or a power cut: a plain file of one name where it
    // stands, judged and removed through one handle.
    {"LeftoverRemoved",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive, kNone, kArchive};
     },
     true,
     Join({kHeld, LeftoverJudged(kArchive),
           {Ok("delete-handle 0x7000"), "close 0x7000",
            Missing(kTemporary), Look(kTarget, kArchive), Ok(kCopy),
            Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Ok(kMove)}}),
     {}},
    // Read-only too (a copy of a pack on a CD, left before it was made
    // writable): made writable through the same handle, then removed.
    {"LeftoverReadOnlyRemoved",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {0x21, kNone, kArchive};
     },
     true,
     Join({kHeld, LeftoverJudged(0x21),
           {Ok("delete-handle 0x7000"), "close 0x7000",
            Missing(kTemporary), Look(kTarget, kArchive), Ok(kCopy),
            Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Ok(kMove)}}),
     {}},
    {"LeftoverNotRemovable",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.errors["delete-handle 0x7000"] = {5};
     },
     false,
     Join({kHeld, LeftoverJudged(kArchive),
           {Error("delete-handle 0x7000", 5), "close 0x7000",
            kRelease}}),
     {kTemporary}},
    // Wine says the removal succeeded in a folder the user may not write.
    {"LeftoverDeletedButStillThere",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
     },
     false,
     Join({kHeld, LeftoverJudged(kArchive),
           {Ok("delete-handle 0x7000"), "close 0x7000",
            Look(kTemporary, kArchive), kRelease}}),
     {kTemporary}},
    // Removed while another process holds it: its name stays taken.
    {"LeftoverDeletePending",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.errors["attributes " + kTemporary] = {0, 5};
     },
     false,
     Join({kHeld, LeftoverJudged(kArchive),
           {Ok("delete-handle 0x7000"), "close 0x7000",
            Error("attributes " + kTemporary, 5), kRelease}}),
     {kTemporary}},
    // Never removed: a folder, a link (judged as itself, never followed), a
    // file of two names (the other name is someone's file), one whose final
    // path cannot be had or is not where it stands. The file fails.
    {"LeftoverIsFolder",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {platform::kFileAttributeDirectory};
     },
     false,
     Join({kHeld, LeftoverJudged(0x10),
           {"close 0x7000", kRelease}}),
     {}},
    {"LeftoverIsALink",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {0x420};
     },
     false,
     Join({kHeld, LeftoverJudged(0x420),
           {"close 0x7000", kRelease}}),
     {kTemporary}},
    {"LeftoverHasTwoNames",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.finals[kTemporary].links = 2;
     },
     false,
     Join({kHeld,
           {Look(kTemporary, kArchive),
            "open-itself " + kTemporary + ": 0x7000",
            "full-path " + kTemporary + ": 32",
            "query C:\\Programs\\App\\: 0x3000", "final-path 0x3000 781: 19",
            "close 0x3000", "final-path 0x7000 781: 36",
            Facts("0x7000", kArchive, 1000, 2), "close 0x7000",
            kRelease}}),
     {kTemporary}},
    {"LeftoverWithoutFinalPath",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.finals[kTemporary].error = 1;
     },
     false,
     Join({kHeld,
           {Look(kTemporary, kArchive),
            "open-itself " + kTemporary + ": 0x7000",
            "full-path " + kTemporary + ": 32",
            "query C:\\Programs\\App\\: 0x3000", "final-path 0x3000 781: 19",
            "close 0x3000", "final-path 0x7000 781: error 1", "close 0x7000",
            kRelease}}),
     {kTemporary}},
    {"LeftoverLiesElsewhere",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.finals[kTemporary].path = "\\\\?\\C:\\Users\\Ann\\QUILLFEN.LNG~new";
     },
     false,
     Join({kHeld,
           {Look(kTemporary, kArchive),
            "open-itself " + kTemporary + ": 0x7000",
            "full-path " + kTemporary + ": 32",
            "query C:\\Programs\\App\\: 0x3000", "final-path 0x3000 781: 19",
            "close 0x3000", "final-path 0x7000 781: 33", "close 0x7000",
            kRelease}}),
     {kTemporary}},
    // Before Vista no final path is to be had: a leftover stays.
    {"LeftoverBeforeVista",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kArchive};
       os.finals["C:\\Programs\\App\\"].error =
           platform::kErrorCallNotImplemented;
     },
     false,
     Join({kHeld,
           {Look(kTemporary, kArchive),
            "open-itself " + kTemporary + ": 0x7000",
            "full-path " + kTemporary + ": 32",
            "query C:\\Programs\\App\\: 0x3000",
            "final-path 0x3000 781: error 120", "close 0x3000", "close 0x7000",
            kRelease}}),
     {kTemporary}},
    // Windows refuses to replace it; refused here before anything is written.
    {"ReadOnlyTarget",
     [](FakePlatform& os) {
       os.attributes[kTarget] = {platform::kFileAttributeReadOnly};
     },
     false, Join({kHeld, {Missing(kTemporary), Look(kTarget, 0x1), kRelease}}),
     {}},
    // Nothing held, nothing written.
    {"SourceMissing",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kHold.substr(0, kHold.size() - 6)] = {2};
     },
     false, {Error("hold " + kSource, 2)}, {}},
    // A copy that fails before it makes anything leaves nothing to remove.
    {"CopyReadError",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {23};
     },
     false,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 23),
            Missing(kTemporary), kRelease}}),
     {}},
    // A full drive: the copy fails having written part of the file, which
    // goes; the old file stays, never written over in place.
    {"DriveFullPartWay",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kNone, kArchive, kNone};
       os.errors[kCopy] = {112};
     },
     false,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 112)},
           kRemoved, {kRelease}}),
     {}},
    // A name made by another since the leftover went: not this run's copy,
    // never written into, written from or removed.
    {"TemporaryTakenSince",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {80};
     },
     false,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 80),
            kRelease}}),
     {}},
    {"FlushBusyOnce",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {32, 0};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Error(kFlush, 32), kPause, Ok(kFlush),
            kTemporarySize, kRelease, Ok(kMove)}}),
     {}},
    {"FlushRefusedForGood",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {5};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive)}, Refused(kFlush, 5), kRemoved,
           {kRelease}}),
     {}},
    // A disk error is not a holder: no retry.
    {"FlushDiskError",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kFlush] = {1117};
     },
     false,
     Join({kStart, {Look(kTemporary, kArchive), Error(kFlush, 1117)}, kRemoved,
           {kRelease}}),
     {}},
    {"RenameBusyOnce",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {33, 0};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Error(kMove, 33), kPause, Ok(kMove)}}),
     {}},
    // A running Quillfen holds the file sharing write: the rename over it
    // is refused whatever it shares, a write through a handle is not. The
    // checked temporary is what is written; the pack is not read again.
    {"RenameRefusedInPlace",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {5};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease},
           Refused(kMove, 5), kFromTemporary}),
     {}},
    // The temporary is what the write in place reads, so it stays until
    // after; one that cannot then be removed is left.
    {"RenameRefusedTemporaryStays",
     [](FakePlatform& os) {
       OldTarget(os);
       os.attributes[kTemporary] = {kNone, kArchive};
       os.errors[kMove] = {32};
       os.errors[kDelete] = {5};
     },
     true,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease},
           Refused(kMove, 32),
           {"hold " + kTemporary + ": 0x4000", Facts("0x4000")},
           InPlace("0x4000"),
           {"close 0x4000", Look(kTemporary, kArchive), Ok(kClear),
            Error(kDelete, 5), Look(kTemporary, kArchive)}}),
     {kTemporary}},
    // Held sharing read only: the write in place is refused too, the old
    // file kept.
    {"RenameRefusedInPlaceRefused",
     [](FakePlatform& os) {
       Copied(os);
       os.errors[kMove] = {5};
       os.errors["open-to-write " + kTarget] = {32};
     },
     false,
     Join({kStart,
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease},
           Refused(kMove, 5),
           {"hold " + kTemporary + ": 0x4000", Facts("0x4000"),
            Error("open-to-write " + kTarget, 32), "close 0x4000"},
           kRemoved}),
     {}},
    // The folder lets the user change the file but not create one: the
    // write in place reads a whole local copy, never the pack.
    {"TemporaryRefusedInPlace",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {5};
     },
     true,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 5)},
           kFromLocalCopy, {kRelease}}),
     {}},
    // A flush refused in place: the new bytes are not known to be on the
    // disk, so the file fails.
    {"InPlaceFlushFails",
     [](FakePlatform& os) {
       OldTarget(os);
       os.errors[kCopy] = {5};
       os.errors["flush-handle 0x6000"] = {1117};
     },
     false,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 5),
            "temp-folder 781: 32", "random 8: ok",
            "create-new " + kLocal + " 0x0 temporary: 0x5000"},
           Through("0x5c", "0x5000"),
           {"open-to-write " + kTarget + ": 0x6000", Facts("0x6000"),
            "free-space C:\\Programs\\App\\: 1073741824", Ok("end-file 0x6000"),
            Ok("rewind 0x5000"),
            Ok("rewind 0x6000"), "read 0x5000 65536: 1000",
            Ok("write 0x6000 1000"), "read 0x5000 65536: 0",
            Ok("end-file 0x6000"), Error("flush-handle 0x6000", 1117),
            "close 0x6000", Ok("delete-handle 0x5000"), "close 0x5000",
            kRelease}}),
     {},
     false},
    // Nothing to replace in place: a new file must be made.
    {"TemporaryRefusedNoOldFile",
     [](FakePlatform& os) { os.errors[kCopy] = {5}; }, false,
     Join({kHeld,
           {Missing(kTemporary), Missing(kTarget), Error(kCopy, 5),
            Missing(kTemporary), kRelease}}),
     {}},
    // A folder in the destination's place is never written into.
    {"TargetIsFolder",
     [](FakePlatform& os) {
       Temporary(os);
       os.attributes[kTarget] = {platform::kFileAttributeDirectory};
       os.errors[kMove] = {5};
     },
     false,
     Join({kHeld,
           {Missing(kTemporary), Look(kTarget, 0x10), Ok(kCopy),
            Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease},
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
           {Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
            Error(kMove, 3), Look(kTemporary, kArchive), Error(kClear, 5),
            Error(kDelete, 5), Look(kTemporary, kArchive)}}),
     {kTemporary}},
};

class Steps : public FakeTest,
              public ::testing::WithParamInterface<StepCase> {};

TEST_P(Steps, OldFileKeptOnFailure) {
  const StepCase& c = GetParam();
  Arrange(os);
  c.arrange(os);
  ProgramExePath = kExe;
  const bool oldFile = os.Stands(kTarget);
  const std::vector<unsigned char> old = os.Bytes(kTarget);

  EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), c.placed);
  Calls calls = {"module-name 781: 20", "full-path D:\\Pack\\langinst.exe: 20"};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(os.Calls(), calls);
  EXPECT_EQ(Temporaries(os), c.left);
  // What lies under the destination: the new file whole, or the old one.
  if (c.placed) {
    EXPECT_TRUE(os.Bytes(kTarget) == os.Bytes(kSource));
  } else if (oldFile) {
    EXPECT_TRUE(os.Bytes(kTarget) == (c.oldKept ? old : os.Bytes(kSource)));
  }
  EXPECT_EQ(os.OpenHandles(), Calls{});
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
      EXPECT_EQ(os.CallsOf("copy").size(), 1u);
      EXPECT_EQ(os.CallsOf("open-to-write").size(), inPlace ? 1u : 0u);
      if (inPlace) {
        EXPECT_TRUE(os.Bytes(kTarget) == os.Bytes(kSource));
      }
      EXPECT_EQ(Temporaries(os), Calls{});
    }
  }
}

// Only a whole copy is installed: after the flush the copy must hold the
// held source's size, the whole 64-bit one. Anything else is a failed copy
// (a pack's disk gone part-way), never sent in place; a write in place that
// comes out short fails too.
TEST_F(FakeTest, OnlyWholeCopyInstalled) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  struct Whole {
    const char* name;
    std::uint64_t copy;             // the temporary's size by name, or the
                                    // destination's after a write in place
    std::uint64_t source;           // the held source's
    platform::WinError sourceError; // the held source's facts
    bool inPlace;                   // the temporary refused (5)
    bool placed;
  };
  const Whole kWholes[] = {
      {"Same", 1000, 1000, 0, false, true},
      {"OneByteShort", 999, 1000, 0, false, false},
      {"OneByteLong", 1001, 1000, 0, false, false},
      {"Empty", 0, 1000, 0, false, false},
      {"Above4GiB", 5 * k4GiB + 7, 5 * k4GiB + 7, 0, false, true},
      // Alike in the low 32 bits only.
      {"Differs4GiBUp", k4GiB + 1000, 1000, 0, false, false},
      {"SourceUnreadable", 1000, 1000, 1117, false, false},
      {"InPlaceWhole", 1000, 1000, 0, true, true},
      {"InPlaceShort", 640, 1000, 0, true, false},
      {"InPlaceSourceUnreadable", 1000, 1000, 21, true, false},
  };
  for (const Whole& w : kWholes) {
    SCOPED_TRACE(w.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    OldTarget(os);
    if (w.inPlace) {
      os.errors[kCopy] = {5};
      // The old file's facts, then those after the write.
      os.facts[kTarget] = {{}, {std::nullopt, std::nullopt, w.copy}};
    } else {
      Temporary(os);
      os.sizes[kTemporary] = {w.copy};
    }
    os.facts[kSource] = {{std::nullopt, std::nullopt, w.source}};
    if (w.sourceError != 0)
      os.errors["facts 0x5c"] = {w.sourceError};

    EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), w.placed);
    if (w.sourceError != 0) {
      EXPECT_EQ(os.CallsOf("copy"), Calls{});
    } else if (!w.inPlace) {
      // Read after the flush of the very file.
      Calls sizes = os.CallsOf("size");
      ASSERT_EQ(sizes, Calls{Size(kTemporary, w.copy)});
      const Calls& calls = os.Calls();
      EXPECT_LT(std::find(calls.begin(), calls.end(), Ok(kFlush)),
                std::find(calls.begin(), calls.end(), sizes[0]));
    }
    EXPECT_EQ(os.CallsOf("move").size(), w.placed && !w.inPlace ? 1u : 0u);
    // Never in place after a failed check of the temporary.
    EXPECT_EQ(os.CallsOf("open-to-write").size(),
              w.inPlace && w.sourceError == 0 ? 1u : 0u);
    EXPECT_EQ(Temporaries(os), Calls{});
    EXPECT_EQ(os.OpenHandles(), Calls{});
  }
}

// The temporary's path or name past Windows' limits (259 UTF-16 units for a
// path, 255 for one name, whatever the bytes of the code page), the
// destination's within them: copied directly, as the plain copy did, over an
// old file or made new. A destination past them fails with no call at all.
struct LengthCase {
  const char* name;
  std::string programExePath;
  std::string unit;     // one character, as the code page writes it
  std::size_t units;    // UTF-16 units of unit
  std::size_t length;   // the temporary's path, or its name, in units
  bool pathNotName;     // length counts the path
  bool shiftJis;
  bool direct;          // placed directly; otherwise by way of the temporary
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
  return out << c.name;
}

// U+65E5 in UTF-8 (3 bytes) and Shift-JIS (2 bytes); U+1F600 in UTF-8 (4
// bytes, 2 units).
const std::string kUtf8Wide = "\xE6\x97\xA5";
const std::string kShiftJisWide = "\x93\xFA";
const std::string kUtf8Pair = "\xF0\x9F\x98\x80";

const LengthCase kLengths[] = {
    {"Path256", kExe, "p", 1, 256, true, false, false},
    {"Path258", kExe, "p", 1, 258, true, false, false},
    {"Path259", kExe, "p", 1, 259, true, false, false},
    {"Path260", kExe, "p", 1, 260, true, false, true},
    {"Path259Utf8", kExe, kUtf8Wide, 1, 259, true, false, false},
    {"Path260Utf8", kExe, kUtf8Wide, 1, 260, true, false, true},
    {"Path259ShiftJis", kExe, kShiftJisWide, 1, 259, true, true, false},
    {"Path260ShiftJis", kExe, kShiftJisWide, 1, 260, true, true, true},
    {"Path260Pairs", kExe, kUtf8Pair, 2, 260, true, false, true},
    // From C:\ a name of 256 units still leaves the path at 259.
    {"Name254", "C:\\app.exe", "n", 1, 254, false, false, false},
    {"Name255", "C:\\app.exe", "n", 1, 255, false, false, false},
    {"Name256", "C:\\app.exe", "n", 1, 256, false, false, true},
    {"Name255Utf8", "C:\\app.exe", kUtf8Wide, 1, 255, false, false, false},
    {"Name256Utf8", "C:\\app.exe", kUtf8Wide, 1, 256, false, false, true},
    {"Name255ShiftJis", "C:\\app.exe", kShiftJisWide, 1, 255, false, true,
     false},
    {"Name256ShiftJis", "C:\\app.exe", kShiftJisWide, 1, 256, false, true,
     true},
    {"Name256Pairs", "C:\\app.exe", kUtf8Pair, 2, 256, false, false, true},
};

class Lengths : public FakeTest,
                public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Lengths, DirectWhereTheTemporaryCannotBe) {
  const LengthCase& c = GetParam();
  for (bool oldFile : {true, false}) {
    SCOPED_TRACE(oldFile ? "over an old file" : "no old file");
    Restart();
    Arrange(os);
    if (c.shiftJis)
      os.UseShiftJis();
    ProgramExePath = c.programExePath;
    std::string dir = platform::DirectoryPart(c.programExePath);
    std::size_t units =
        c.length - 4 - (c.pathNotName ? dir.size() : 0); // ASCII folder
    ASSERT_EQ(units % c.units, 0u);
    std::string name;
    for (std::size_t k = 0; k < units / c.units; ++k)
      name += c.unit;
    const std::string source = kInstallerDir + name;
    const std::string destination = dir + name;
    const std::string temporary = destination + "~new";
    if (oldFile)
      os.attributes[destination] = {kArchive};

    EXPECT_TRUE(CopyToProgramDir(name));
    EXPECT_TRUE(os.Bytes(destination) == os.Bytes(source));
    if (c.direct) {
      // No call on the temporary at all, so none counted as a leftover.
      for (const std::string& call : os.Calls())
        EXPECT_EQ(call.find("~new"), std::string::npos) << call;
      // Over the old file in place, from a local copy; or made new where
      // nothing stands.
      if (oldFile) {
        EXPECT_EQ(os.CallsOf("copy"), Calls{});
        EXPECT_EQ(os.CallsOf("open-to-write"),
                  Calls{"open-to-write " + destination + ": 0x6000"});
      } else {
        EXPECT_EQ(os.CallsOf("copy"),
                  Calls{Ok("copy " + source + " > " + destination +
                           " fail-if-exists")});
        EXPECT_EQ(os.CallsOf("flush"),
                  Calls{Ok("flush " + destination + " 0x7")});
      }
      EXPECT_EQ(os.CallsOf("move"), Calls{});
    } else {
      EXPECT_EQ(os.CallsOf("copy"),
                Calls{Ok("copy " + source + " > " + temporary +
                         " fail-if-exists")});
      EXPECT_EQ(os.CallsOf("move").size(), 1u);
    }

    // One unit more on the destination's side: past the limit itself.
    Restart();
    Arrange(os);
    if (c.shiftJis)
      os.UseShiftJis();
    ProgramExePath = c.programExePath;
    if (c.direct) {
      std::string tooLong = name;
      for (std::size_t k = 0; k < (4 + c.units - 1) / c.units + 1; ++k)
        tooLong += c.unit;
      EXPECT_FALSE(CopyToProgramDir(tooLong));
      EXPECT_EQ(os.CallsOf("attributes"), Calls{});
      EXPECT_EQ(os.CallsOf("copy"), Calls{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CopyToProgramDir, Lengths, ::testing::ValuesIn(kLengths), CaseName());

// Where Windows itself finds the temporary too long (its limit, or Wine's,
// not the one counted here), the answer sends the file direct: never a
// leftover that cannot be removed, never a failure of its own.
TEST_F(FakeTest, TooLongAnswerSendsDirect) {
  struct Answer {
    const char* name;
    std::string call; // the call on the temporary that answers 206
    bool oldFile;
    Calls before;     // the calls before the direct copy's own
  };
  const std::string kLookTemporary = "attributes " + kTemporary;
  const Answer kAnswers[] = {
      {"Look", kLookTemporary, true,
       {Error(kLookTemporary, 206), Look(kTarget, kArchive)}},
      {"LookNoOldFile", kLookTemporary, false,
       {Error(kLookTemporary, 206), Missing(kTarget)}},
      {"Copy", kCopy, true,
       {Missing(kTemporary), Look(kTarget, kArchive), Error(kCopy, 206)}},
      {"Flush", kFlush, true,
       {Missing(kTemporary), Look(kTarget, kArchive), Ok(kCopy),
        Look(kTemporary, kArchive), Error(kFlush, 206)}},
      {"Move", kMove, false,
       {Missing(kTemporary), Missing(kTarget), Ok(kCopy),
        Look(kTemporary, kArchive), Ok(kFlush), kTemporarySize, kRelease,
        Error(kMove, 206)}},
  };
  for (const Answer& a : kAnswers) {
    SCOPED_TRACE(a.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    Temporary(os);
    if (a.oldFile)
      OldTarget(os);
    os.errors[a.call] = {206};

    EXPECT_TRUE(CopyToProgramDir("QUILLFEN.LNG"));
    // Directly: over the old file in place from a local copy, or a new file
    // made only where nothing stands.
    Calls calls = Join({kHeld, a.before});
    calls.push_back(a.oldFile
                        ? "temp-folder 781: 32"
                        : Ok("copy " + kSource + " > " + kTarget +
                             " fail-if-exists"));
    Calls after(os.Calls().begin() + 2, os.Calls().end());
    ASSERT_GE(after.size(), calls.size());
    EXPECT_EQ(Calls(after.begin(), after.begin() +
                                       static_cast<std::ptrdiff_t>(calls.size())),
              calls);
    EXPECT_EQ(os.CallsOf("delete"), Calls{});
    EXPECT_TRUE(os.Bytes(kTarget) == os.Bytes(kSource));
  }
}

// Hidden and system: on the safe way the new file gets the old one's bits
// (set on the temporary before its flush), added to what the copy has, less
// read-only; with no old file it keeps what the copy has. Where the file
// would go in place or directly, a hidden or system destination is refused
// before anything is written, as Windows' CopyFile refuses it; read-only
// is refused on every way.
TEST_F(FakeTest, HiddenAndSystemKeptOrRefused) {
  enum class Way { Safe, RenameRefused, TemporaryRefused, Direct };
  struct Hidden {
    const char* name;
    Way way;
    std::uint32_t old;    // kNone: no old file
    std::uint32_t copy;   // the copy's attributes, as CopyFileA gives them
    bool placed;
    std::string set;      // the attributes set on the copy, "" for none
  };
  const Hidden kHiddens[] = {
      {"SafeHidden", Way::Safe, 0x22, 0x20, true, "0x22"},
      {"SafeSystem", Way::Safe, 0x24, 0x20, true, "0x24"},
      {"SafeBoth", Way::Safe, 0x26, 0x20, true, "0x26"},
      {"SafeBothReadOnlyCopy", Way::Safe, 0x26, 0x21, true, "0x26"},
      {"SafeHiddenCopyAlreadyHidden", Way::Safe, 0x22, 0x22, true, ""},
      {"SafeHiddenReadOnly", Way::Safe, 0x23, 0x20, false, ""},
      {"SafeSystemReadOnly", Way::Safe, 0x25, 0x20, false, ""},
      {"SafeVisibleOverHiddenCopy", Way::Safe, 0x20, 0x22, true, ""},
      {"SafeNoOldFileHiddenCopy", Way::Safe, kNone, 0x23, true, "0x22"},
      {"RenameRefusedHidden", Way::RenameRefused, 0x22, 0x20, false, "0x22"},
      {"RenameRefusedSystem", Way::RenameRefused, 0x24, 0x20, false, "0x24"},
      {"RenameRefusedBoth", Way::RenameRefused, 0x26, 0x20, false, "0x26"},
      {"TemporaryRefusedHidden", Way::TemporaryRefused, 0x22, 0x20, false, ""},
      {"TemporaryRefusedSystem", Way::TemporaryRefused, 0x24, 0x20, false, ""},
      {"TemporaryRefusedBoth", Way::TemporaryRefused, 0x26, 0x20, false, ""},
      {"TemporaryRefusedHiddenReadOnly", Way::TemporaryRefused, 0x23, 0x20,
       false, ""},
      {"DirectHidden", Way::Direct, 0x22, 0x20, false, ""},
      {"DirectSystem", Way::Direct, 0x24, 0x20, false, ""},
      {"DirectBoth", Way::Direct, 0x26, 0x20, false, ""},
      {"DirectHiddenReadOnly", Way::Direct, 0x23, 0x20, false, ""},
      {"DirectNoOldFileHiddenCopy", Way::Direct, kNone, 0x22, true, ""},
  };
  for (const Hidden& h : kHiddens) {
    SCOPED_TRACE(h.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    std::string name = "QUILLFEN.LNG";
    std::string target = kTarget;
    if (h.way == Way::Direct) {
      // A temporary past the path limit.
      name = std::string(259 - std::string(kProgramDir).size(), 'h');
      target = kProgramDir + name;
    }
    const std::string temporary = target + "~new";
    if (h.way == Way::Direct)
      os.attributes[target] = {h.old, h.copy};
    else
      os.attributes[target] = {h.old};
    os.attributes[temporary] = {kNone, h.copy, h.copy, kNone};
    if (h.way == Way::RenameRefused)
      os.errors["move " + temporary + " > " + target + " 0x9"] = {5};
    if (h.way == Way::TemporaryRefused)
      os.errors[std::string("copy ") + kInstallerDir + name + " > " +
                temporary + " fail-if-exists"] = {5};

    EXPECT_EQ(CopyToProgramDir(name), h.placed);
    Calls set = os.CallsOf("set-attributes");
    // The temporary's own removal makes it normal first; that is no setting.
    set.erase(std::remove(set.begin(), set.end(),
                          Ok("set-attributes " + temporary + " 0x80")),
              set.end());
    // Asserted: set[0] is read below.
    ASSERT_EQ(set, h.set.empty()
                       ? Calls{}
                       : Calls{Ok("set-attributes " + temporary + " " + h.set)});
    // An old file is never written over in place or directly.
    if (h.old != kNone) {
      EXPECT_EQ(os.CallsOf("open-to-write"), Calls{});
      for (const std::string& call : os.CallsOf("copy")) {
        EXPECT_EQ(call.find("> " + target + ":"), std::string::npos) << call;
        EXPECT_EQ(call.find("> " + target + " "), std::string::npos) << call;
      }
    }
    if (h.placed && h.way == Way::Safe && !h.set.empty()) {
      // Set before the flush, so that the rename brings them.
      Calls calls = os.Calls();
      auto setAt = std::find(calls.begin(), calls.end(), set[0]);
      auto flushAt = std::find(calls.begin(), calls.end(),
                               Ok("flush " + temporary + " 0x7"));
      EXPECT_LT(setAt, flushAt);
    }
    EXPECT_EQ(Temporaries(os), Calls{});
  }
}

// Nothing is made where a name stands, in any run: a name that turns up
// after the leftover went (or where a direct copy makes a new file), a
// file or a link (a dangling one too), refuses the creation itself; it is
// never written into, written from or removed, and the old file stays.
TEST_F(FakeTest, NothingMadeWhereANameAppears) {
  struct Appear {
    const char* name;
    const char* file;      // the name placed
    std::string appears;   // the name that turns up
    std::uint32_t attributes;
    bool oldFile;
  };
  const std::string kDirect = std::string(kProgramDir) + "a.dat";
  const Appear kAppears[] = {
      {"TemporaryAsAFile", "QUILLFEN.LNG", kTemporary, kArchive, true},
      {"TemporaryAsALink", "QUILLFEN.LNG", kTemporary,
       kArchive | platform::kFileAttributeReparsePoint, true},
      {"DirectAsAFile", "a.dat", kDirect, kArchive, false},
      {"DirectAsALink", "a.dat", kDirect,
       kArchive | platform::kFileAttributeReparsePoint, false},
  };
  for (const Appear& a : kAppears) {
    for (bool raised : {false, true}) {
      SCOPED_TRACE(std::string(a.name) + (raised ? " raised" : ""));
      Restart();
      Arrange(os);
      ProgramExePath = kExe;
      // a.dat~new is one of the pack's own names: a.dat goes directly.
      RememberPackNames({"a.dat", "a.dat~new"});
      if (a.oldFile) {
        OldTarget(os);
        os.attributes[kTemporary] = {kArchive, kNone}; // a leftover, removed
      }
      // Made by another just before this run makes its own.
      const std::string appears = a.appears;
      const std::uint32_t attributes = a.attributes;
      os.beforeCall = [appears, attributes](FakePlatform& m,
                                            const std::string& call) {
        if (call.compare(0, 11, "create-new ") == 0
                ? call.compare(11, appears.size() + 1, appears + " ") == 0
                : call.compare(0, 5, "copy ") == 0 &&
                      call.find(" > " + appears + " ") != std::string::npos)
          m.Make(appears, attributes);
      };
      const std::vector<unsigned char> theirs = os.Bytes(a.appears);
      const std::vector<unsigned char> old = os.Bytes(kTarget);
      JudgedFolders judged;
      ASSERT_TRUE(JudgeFolders(kInstallerDir, kProgramDir, judged));

      EXPECT_FALSE(CopyToProgramDir(a.file, raised ? &judged : nullptr));
      EXPECT_TRUE(os.Stands(a.appears));
      EXPECT_TRUE(os.Bytes(a.appears) == theirs);
      EXPECT_TRUE(os.WrittenTo(a.appears).empty());
      // After the refused creation nothing but a look names it.
      const Calls& calls = os.Calls();
      auto refused = std::find_if(calls.begin(), calls.end(),
                                  [](const std::string& call) {
                                    return call.find(": error 80") !=
                                           std::string::npos;
                                  });
      ASSERT_NE(refused, calls.end());
      for (auto call = refused + 1; call != calls.end(); ++call) {
        if (call->compare(0, 11, "attributes ") != 0) {
          EXPECT_EQ(call->find(a.appears), std::string::npos) << *call;
        }
      }
      if (a.oldFile) {
        EXPECT_TRUE(os.Bytes(kTarget) == old);
      }
      EXPECT_EQ(os.CallsOf("delete-handle"),
                a.oldFile ? Calls{Ok("delete-handle 0x7000")} : Calls{});
      EXPECT_EQ(os.OpenHandles(), Calls{});
      ForgetPackNames();
    }
  }
}

// A write in place, or over an old file directly, reads only a whole local
// copy of this run's own in the user's temporary folder (where no checked
// temporary is there to read), never the pack again: made new, written
// from the held source, flushed, checked whole, read through the handle
// that made it and removed with it. Where it cannot be had, the file fails
// before the old one is touched. With raised rights it must lie in the
// temporary folder as judged, and that folder be no system folder.
TEST_F(FakeTest, InPlaceReadsAWholeLocalCopy) {
  const std::string kSecondLocal =
      "C:\\Users\\Ann\\AppData\\Local\\Temp\\langinst-08090a0b0c0d0e0f.tmp";
  const std::string kCreateLocal = "create-new " + kLocal + " 0x0 temporary";
  struct Local {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    bool raised;
    bool placed;
  };
  const Local kLocals[] = {
      {"ReadsTheLocalCopy", [](FakePlatform&) {}, false, true},
      {"RaisedReadsTheLocalCopy", [](FakePlatform&) {}, true, true},
      // The temporary's name is one of the pack's: placed directly, over
      // the old file in place.
      {"DirectReadsTheLocalCopy",
       [](FakePlatform&) { RememberPackNames({"QUILLFEN.LNG~new"}); }, false,
       true},
      // The pack's disk goes part-way through the local copy, or after it.
      {"PackGoneWhileCopied",
       [](FakePlatform& m) {
         m.readFails[kSource] = {500, 21};
       },
       false, false},
      {"PackGoneAfterTheCopy",
       [](FakePlatform& m) {
         m.beforeCall = [](FakePlatform& later, const std::string& call) {
           if (call == "open-to-write " + kTarget)
             later.readFails[kSource] = {0, 21};
         };
       },
       false, true},
      // More bytes than the held file's size: no whole copy either.
      {"PackLongerThanItsSize",
       [](FakePlatform& m) {
         m.facts[kSource] = {{std::nullopt, std::nullopt, 999}};
       },
       false, false},
      {"LocalCopyShort",
       [](FakePlatform& m) {
         m.facts[kLocal] = {{std::nullopt, std::nullopt, 999}};
       },
       false, false},
      {"LocalDriveFull",
       [](FakePlatform& m) { m.writeFails[kLocal] = {500, 112}; }, false,
       false},
      {"LocalCopyRefused",
       [kCreateLocal](FakePlatform& m) { m.errors[kCreateLocal] = {5}; },
       false, false},
      // A name taken: another fresh one.
      {"LocalNameTaken",
       [](FakePlatform& m) { m.Make(kLocal, kArchive); }, false, true},
      {"LocalNamesAllTaken",
       [](FakePlatform& m) {
         m.beforeCall = [](FakePlatform& later, const std::string& call) {
           const std::string folder =
               "create-new C:\\Users\\Ann\\AppData\\Local\\Temp\\";
           if (call.compare(0, folder.size(), folder) == 0)
             later.Make(call.substr(11, call.find(" 0x0") - 11), kArchive);
         };
       },
       false, false},
      {"TemporaryFolderRefused",
       [](FakePlatform& m) { m.tempFolderResult = 0; }, false, false},
      {"TemporaryFolderPathTooLong",
       [](FakePlatform& m) { m.tempFolderResult = 1000; }, false, false},
      {"RaisedLocalCopyElsewhere",
       [](FakePlatform& m) {
         m.finals[kLocal].path = "\\\\?\\D:\\Elsewhere\\x.tmp";
       },
       true, false},
      {"RaisedTemporaryFolderIsSystems",
       [](FakePlatform& m) {
         m.finals["C:\\Users\\Ann\\AppData\\Local\\Temp\\"].path =
             "\\\\?\\C:\\Windows\\Temp";
       },
       true, false},
  };
  for (const Local& l : kLocals) {
    SCOPED_TRACE(l.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    OldTarget(os);
    // The folder refuses the temporary, not the old file.
    os.errors[kCopy] = {5};
    os.errors["create-new " + kTemporary + " 0x0"] = {5};
    l.arrange(os);
    const std::vector<unsigned char> old = os.Bytes(kTarget);
    JudgedFolders judged;
    ASSERT_TRUE(JudgeFolders(kInstallerDir, kProgramDir, judged));

    EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG", l.raised ? &judged : nullptr),
              l.placed);
    EXPECT_TRUE(os.Bytes(kTarget) == (l.placed ? os.Bytes(kSource) : old));
    const Calls& calls = os.Calls();
    auto opened = std::find_if(calls.begin(), calls.end(),
                               [](const std::string& call) {
                                 return call.compare(0, 14, "open-to-write ") ==
                                        0;
                               });
    if (!l.placed) {
      // Failed before the old file was opened.
      EXPECT_EQ(opened, calls.end());
    } else {
      // Never the pack once the old file is open.
      ASSERT_NE(opened, calls.end());
      for (auto call = opened; call != calls.end(); ++call)
        EXPECT_NE(call->compare(0, 9, "read 0x5c"), 0) << *call;
    }
    EXPECT_FALSE(os.Stands(kLocal) && os.WrittenTo(kLocal).size() != 0);
    EXPECT_FALSE(os.Stands(kSecondLocal) &&
                 os.WrittenTo(kSecondLocal).size() != 0);
    EXPECT_EQ(Temporaries(os), Calls{});
    EXPECT_EQ(os.OpenHandles(), Calls{});
    ForgetPackNames();
  }
}

// Before anything is written in place, the destination's drive must hold
// what the new file needs beyond the old one's size; otherwise, or where
// that cannot be told, the file fails with the old one whole. A smaller new
// file needs nothing, and the old one's end goes with it.
TEST_F(FakeTest, InPlaceOnlyWhereTheDriveHasRoom) {
  struct Room {
    const char* name;
    std::uint64_t size;   // the new file's; the old one holds 1000
    std::uint64_t free;   // bytes available on the destination's drive
    platform::WinError error;
    bool placed;
  };
  const Room kRooms[] = {
      {"Enough", 2000, 1000, 0, true},
      {"OneByteShort", 2000, 999, 0, false},
      {"NotToBeHad", 2000, 1u << 30, 21, false},
      {"SameSizeNeedsNone", 1000, 0, 0, true},
      {"SmallerNeedsNone", 500, 0, 0, true},
  };
  const std::string kFreeSpace = "free-space " + std::string(kProgramDir);
  for (const Room& r : kRooms) {
    SCOPED_TRACE(r.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    OldTarget(os);
    os.errors[kCopy] = {5};
    os.sizes[kSource] = {r.size};
    os.freeSpace = r.free;
    if (r.error != 0)
      os.errors[kFreeSpace] = {r.error};
    const std::vector<unsigned char> old = os.Bytes(kTarget);

    EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG"), r.placed);
    EXPECT_EQ(os.CallsOf("free-space").size(), 1u);
    if (r.placed) {
      EXPECT_TRUE(os.Bytes(kTarget) == os.Bytes(kSource));
    } else {
      EXPECT_TRUE(os.Bytes(kTarget) == old);
      EXPECT_EQ(os.CallsOf("end-file"),
                Calls{Ok("end-file 0x5000")}); // the local copy's only
      EXPECT_TRUE(os.WrittenTo(kTarget).empty());
    }
    EXPECT_EQ(os.OpenHandles(), Calls{});
  }
}

// A direct copy's new file is made only where nothing stands, and removed
// again only where this run made it and it came out short.
TEST_F(FakeTest, DirectNewFileRemovedWhenShort) {
  Arrange(os);
  ProgramExePath = kExe;
  RememberPackNames({"QUILLFEN.LNG~new"});
  os.attributes[kTarget] = {kNone, kArchive, kArchive, kNone};
  os.sizes[kTarget] = {999};
  EXPECT_FALSE(CopyToProgramDir("QUILLFEN.LNG"));
  EXPECT_EQ(os.CallsOf("copy"),
            Calls{Ok("copy " + kSource + " > " + kTarget + " fail-if-exists")});
  EXPECT_EQ(os.CallsOf("delete"), Calls{Ok("delete " + kTarget)});
  EXPECT_FALSE(os.Stands(kTarget));
  ForgetPackNames();
}

} // namespace
