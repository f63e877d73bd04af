// What the run with raised rights may reach, judged by final paths: the
// system's own folders refused as program folders, and names that leave
// either folder, pass through a link, have a second name or name a stream.
// The fake states each path's final path as Windows would resolve it (a path
// not stated is its own), so a link is a final path that differs from the
// path's text.
#include "installer/Confinement.h"
#include "installer/CopyToProgramDir.h"
#include "installer/ProgramExePath.h"
#include "installer/RunInstaller.h"
#include "platform/FinalPath.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace world;
using fake::FakePlatform;
using Folder = platform::Platform::Folder;

const std::string kStartup =
    "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";

struct FolderCase {
  const char* name;
  std::string folder;      // the program folder as registered
  std::string final;       // its final path; "" for its own
  bool refused;
  std::function<void(FakePlatform&)> arrange = nullptr;
};

std::ostream& operator<<(std::ostream& out, const FolderCase& c) {
  return out << c.name;
}

void Mapped(FakePlatform& os, const std::string& path,
            const std::string& final) {
  os.finals[path].path = final;
}

const FolderCase kFolders[] = {
    {"WindowsItself", "C:\\Windows\\", "", true},
    {"System32", "C:\\Windows\\System32\\", "", true},
    {"SystemCaseOtherwise", "c:\\WINDOWS\\system32\\",
     "\\\\?\\c:\\windows\\system32", true},
    {"BesideWindows", "C:\\Windows2\\App\\", "", false},
    {"WindowsPrefixOnly", "C:\\WindowsApps\\", "", false},
    {"DriveRoot", "C:\\", "", true},
    {"OtherDriveRoot", "E:\\", "", true},
    {"ProgramFilesItself", "C:\\Program Files\\", "", true},
    {"BelowProgramFiles", "C:\\Program Files\\Quillfen\\", "", false},
    {"CommonFilesItself", "C:\\Program Files\\Common Files\\", "", true},
    {"BelowCommonFiles", "C:\\Program Files\\Common Files\\Quillfen\\", "",
     false},
    {"ProgramDataItself", "C:\\ProgramData\\", "", true},
    {"BelowProgramData", "C:\\ProgramData\\Quillfen\\", "", false},
    {"StartupItself", kStartup + "\\", "", true},
    {"BelowStartup", kStartup + "\\x\\", "", true},
    {"AboveStartup", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\", "",
     false},
    // The text says nothing: Windows resolves it.
    {"LinkToSystem32", "C:\\Apps\\Quillfen\\", "\\\\?\\C:\\Windows\\System32",
     true},
    {"LongPrefix", "\\\\?\\C:\\Windows\\System32\\",
     "\\\\?\\C:\\Windows\\System32", true},
    {"TrailingDot", "C:\\Windows\\System32.\\", "\\\\?\\C:\\Windows\\System32",
     true},
    {"DotDot", "C:\\Apps\\..\\Windows\\", "\\\\?\\C:\\Windows", true},
    {"LinkToARoot", "C:\\Apps\\Quillfen\\", "\\\\?\\D:\\", true},
    {"Share", "\\\\localhost\\C$\\Apps\\",
     "\\\\?\\UNC\\localhost\\C$\\Apps", true},
    {"DriveMappedToAShare", "Z:\\Quillfen\\",
     "\\\\?\\UNC\\server\\share\\Quillfen", true},
    {"NoFinalPath", "C:\\Apps\\Quillfen\\", "", true,
     [](FakePlatform& os) { os.finals["C:\\Apps\\Quillfen\\"].error = 1; }},
    {"NotOpenable", "C:\\Apps\\Quillfen\\", "", true,
     [](FakePlatform& os) { os.finals["C:\\Apps\\Quillfen\\"].openError = 5; }},
    {"OrdinaryFolder", "C:\\Apps\\Quillfen\\", "", false},
    // The 32-bit view's (x86) folders, and the 64-bit ones from the
    // registry, where the system has them.
    {"ProgramFilesX86Itself", "C:\\Program Files (x86)\\", "", true,
     [](FakePlatform& os) {
       os.systemFolders[Folder::ProgramFilesX86] = "C:\\Program Files (x86)";
     }},
    {"BelowProgramFilesX86", "C:\\Program Files (x86)\\Quillfen\\", "", false,
     [](FakePlatform& os) {
       os.systemFolders[Folder::ProgramFilesX86] = "C:\\Program Files (x86)";
     }},
    {"ProgramFiles64Itself", "C:\\Program Files\\", "", true,
     [](FakePlatform& os) {
       os.systemFolders[Folder::ProgramFiles] = "C:\\Program Files (x86)";
       os.systemFolders[Folder::ProgramFiles64] = "C:\\Program Files";
     }},
    {"CommonFiles64Itself", "C:\\Program Files\\Common Files\\", "", true,
     [](FakePlatform& os) {
       os.systemFolders[Folder::CommonFiles] =
           "C:\\Program Files (x86)\\Common Files";
       os.systemFolders[Folder::CommonFiles64] =
           "C:\\Program Files\\Common Files";
     }},
    // A system folder moved by a junction is compared where it really is.
    {"WindowsMovedByJunction", "D:\\Win\\System32\\", "", true,
     [](FakePlatform& os) { Mapped(os, "C:\\Windows", "\\\\?\\D:\\Win"); }},
    {"OldWindowsTextNoLongerSystem", "C:\\Windows\\Fonts\\",
     "\\\\?\\E:\\Fonts", false,
     [](FakePlatform& os) { Mapped(os, "C:\\Windows", "\\\\?\\D:\\Win"); }},
    // A system folder that cannot be had counts for nothing.
    {"NoSuchSystemFolder", "C:\\ProgramData\\", "", false,
     [](FakePlatform& os) { os.systemFolders.erase(Folder::ProgramData); }},
};

class SystemFolders : public FakeTest,
                      public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SystemFolders, RefusedByFinalPath) {
  const FolderCase& c = GetParam();
  if (!c.final.empty())
    Mapped(os, c.folder, c.final);
  if (c.arrange)
    c.arrange(os);
  EXPECT_EQ(IsSystemFolder(c.folder), c.refused);
}

INSTANTIATE_TEST_SUITE_P(Folders, SystemFolders, ::testing::ValuesIn(kFolders),
                         CaseName());

// The folders are asked of the system, never of the environment, and each
// is compared by its own final path.
TEST_F(FakeTest, SystemFoldersComparedByTheirFinalPaths) {
  IsSystemFolder("C:\\Apps\\Quillfen\\");
  std::vector<std::string> queried = os.CallsOf("query");
  EXPECT_EQ(queried.front(), "query C:\\Apps\\Quillfen\\: 0x3000");
  for (const char* folder :
       {"C:\\Windows", "C:\\Program Files", "C:\\Program Files\\Common Files",
        "C:\\ProgramData", kStartup.c_str()})
    EXPECT_NE(std::find_if(queried.begin(), queried.end(),
                           [&](const std::string& call) {
                             return call.find(std::string("query ") + folder +
                                              ": ") == 0;
                           }),
              queried.end())
        << folder;
}

// One file of the pack and its destination, as the run with raised rights
// judges them.
struct NameCase {
  const char* name;
  std::string file; // the name on the command line
  std::function<void(FakePlatform&)> arrange;
  bool allowed;
  bool inPlace; // where allowed
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << c.name;
}

const std::string kSource = "D:\\Pack\\a.txt";
const std::string kDestination = "C:\\Programs\\App\\a.txt";

void Missing(FakePlatform& os, const std::string& path) {
  os.finals[path].openError = platform::kErrorFileNotFound;
}

void Links(FakePlatform& os, const std::string& path, std::uint32_t links) {
  os.finals[path].links = links;
}

const NameCase kNames[] = {
    {"Plain", "a.txt", [](FakePlatform&) {}, true, true},
    {"NewFile", "a.txt", [](FakePlatform& os) { Missing(os, kDestination); },
     true, false},
    {"SubFolder", "sub\\a.txt", [](FakePlatform&) {}, true, true},
    {"ForwardSlash", "sub/a.txt",
     [](FakePlatform& os) {
       os.fullPaths["D:\\Pack\\sub/a.txt"] = "D:\\Pack\\sub\\a.txt";
       os.fullPaths["C:\\Programs\\App\\sub/a.txt"] =
           "C:\\Programs\\App\\sub\\a.txt";
     },
     true, true},
    {"DotDotStayingInside", "sub\\..\\a.txt",
     [](FakePlatform& os) {
       os.fullPaths["D:\\Pack\\sub\\..\\a.txt"] = kSource;
       os.fullPaths["C:\\Programs\\App\\sub\\..\\a.txt"] = kDestination;
     },
     true, true},
    // Windows compares names without regard to case.
    {"FolderNamedInOtherCase", "..\\APP\\a.txt",
     [](FakePlatform& os) {
       os.fullPaths["D:\\Pack\\..\\APP\\a.txt"] = "D:\\Pack\\a.txt";
       os.fullPaths["C:\\Programs\\App\\..\\APP\\a.txt"] =
           "C:\\Programs\\APP\\a.txt";
       Mapped(os, "C:\\Programs\\APP\\a.txt",
              "\\\\?\\C:\\Programs\\App\\a.txt");
     },
     true, true},
    {"FinalPathInOtherCase", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, kDestination, "\\\\?\\C:\\PROGRAMS\\APP\\A.TXT");
     },
     true, true},
    {"LeavesTheProgramFolder", "..\\..\\Windows\\System32\\x.dll",
     [](FakePlatform& os) {
       os.fullPaths["C:\\Programs\\App\\..\\..\\Windows\\System32\\x.dll"] =
           "C:\\Windows\\System32\\x.dll";
     },
     false, false},
    {"LeavesThePack", "..\\App\\a.txt",
     [](FakePlatform& os) {
       os.fullPaths["D:\\Pack\\..\\App\\a.txt"] = "D:\\App\\a.txt";
       os.fullPaths["C:\\Programs\\App\\..\\App\\a.txt"] = kDestination;
     },
     false, false},
    // Links: the final path is not what the names say.
    {"DestinationLinkToAFileOutside", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, kDestination, "\\\\?\\C:\\Windows\\System32\\a.txt");
     },
     false, false},
    {"DestinationLinkToAFileInside", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, kDestination, "\\\\?\\C:\\Programs\\App\\b.txt");
     },
     false, false},
    {"FolderLinkBelowTheProgramFolder", "link\\evil.dll",
     [](FakePlatform& os) {
       Missing(os, "C:\\Programs\\App\\link\\evil.dll");
       Mapped(os, "C:\\Programs\\App\\link\\", "\\\\?\\C:\\Windows\\System32");
     },
     false, false},
    {"FolderLinkInsideTheProgramFolder", "link\\a.txt",
     [](FakePlatform& os) {
       Mapped(os, "C:\\Programs\\App\\link\\a.txt",
              "\\\\?\\C:\\Programs\\App\\real\\a.txt");
     },
     false, false},
    {"SourceLinkToAFileOutside", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, kSource, "\\\\?\\C:\\Windows\\System32\\config\\SAM");
     },
     false, false},
    {"SourceThroughAFolderLink", "sub\\a.txt",
     [](FakePlatform& os) {
       Mapped(os, "D:\\Pack\\sub\\a.txt", "\\\\?\\E:\\Admins\\a.txt");
     },
     false, false},
    {"SourceFolderNamedLikeThePack", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, kSource, "\\\\?\\D:\\Pack2\\a.txt");
     },
     false, false},
    // The folders themselves may be reached through links.
    {"PackFolderThroughALink", "a.txt",
     [](FakePlatform& os) {
       Mapped(os, "D:\\Pack\\", "\\\\?\\E:\\Real\\Pack");
       Mapped(os, kSource, "\\\\?\\E:\\Real\\Pack\\a.txt");
     },
     true, true},
    {"ProgramFolderThroughALink", "sub\\a.txt",
     [](FakePlatform& os) {
       Mapped(os, "C:\\Programs\\App\\", "\\\\?\\F:\\Moved\\App");
       Mapped(os, "C:\\Programs\\App\\sub\\a.txt",
              "\\\\?\\F:\\Moved\\App\\sub\\a.txt");
     },
     true, true},
    {"NewFileThroughAMovedProgramFolder", "sub\\a.txt",
     [](FakePlatform& os) {
       Mapped(os, "C:\\Programs\\App\\", "\\\\?\\F:\\Moved\\App");
       Missing(os, "C:\\Programs\\App\\sub\\a.txt");
       Mapped(os, "C:\\Programs\\App\\sub\\", "\\\\?\\F:\\Moved\\App\\sub");
     },
     true, false},
    // Hard links: a second name of the source may be any file the user
    // could link to; one of the destination would be changed in place.
    {"SourceHardLinked", "a.txt", [](FakePlatform& os) { Links(os, kSource, 2); },
     false, false},
    {"DestinationHardLinked", "a.txt",
     [](FakePlatform& os) { Links(os, kDestination, 2); }, true, false},
    // Streams of the folder or of a file.
    {"StreamOfAFile", "a.txt:evil", [](FakePlatform&) {}, false, false},
    {"StreamOfTheFolder", ":evil", [](FakePlatform&) {}, false, false},
    // What cannot be judged is refused.
    {"SourceMissing", "a.txt", [](FakePlatform& os) { Missing(os, kSource); },
     false, false},
    {"SourceFinalPathNotToBeHad", "a.txt",
     [](FakePlatform& os) { os.finals[kSource].error = 1; }, false, false},
    {"DestinationFinalPathNotToBeHad", "a.txt",
     [](FakePlatform& os) { os.finals[kDestination].error = 1; }, false, false},
    {"DestinationNotOpenable", "a.txt",
     [](FakePlatform& os) { os.finals[kDestination].openError = 5; }, false,
     false},
    {"ProgramFolderFinalPathNotToBeHad", "a.txt",
     [](FakePlatform& os) { os.finals["C:\\Programs\\App\\"].error = 1; },
     false, false},
    // Vista counts the NUL in every answer.
    {"AnswerCountsItsNul", "a.txt",
     [](FakePlatform& os) { os.finalCountsNul = true; }, true, true},
};

class Names : public FakeTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, JudgedByFinalPaths) {
  const NameCase& c = GetParam();
  c.arrange(os);
  JudgedFolders judged;
  ConfinedPaths paths;
  paths.inPlace = !c.inPlace;
  EXPECT_EQ(JudgeFolders(kInstallerDir, kProgramDir, judged) &&
                MayPlaceConfined(c.file, kInstallerDir + c.file,
                                 kProgramDir + c.file, judged, paths),
            c.allowed);
  if (c.allowed) {
    EXPECT_EQ(paths.inPlace, c.inPlace);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, Names, ::testing::ValuesIn(kNames), CaseName());

// Final paths longer than the first buffer (a junction may lead far): asked
// again at the size the answer gives, with or without the NUL counted;
// nothing that fits the path limit is refused for its final path's length.
TEST_F(FakeTest, FinalPathLongerThanTheBuffer) {
  const std::string deep = "\\\\?\\E:\\" + std::string(400, 'd') + "\\" +
                           std::string(400, 'e') + "\\f.txt";
  for (bool countsNul : {false, true}) {
    SCOPED_TRACE(countsNul ? "counts its NUL" : "counts no NUL");
    Restart();
    os.finalCountsNul = countsNul;
    Mapped(os, "C:\\Deep\\f.txt", deep);
    std::string final;
    std::uint32_t links = 0;
    ASSERT_EQ(platform::FinalPathOf("C:\\Deep\\f.txt", final, &links),
              platform::kNoError);
    EXPECT_EQ(final, deep);
    EXPECT_EQ(links, 1u);
    const std::string size = std::to_string(deep.size());
    const std::string needed = std::to_string(deep.size() + 1);
    EXPECT_EQ(os.CallsOf("final-path"),
              (std::vector<std::string>{
                  "final-path 0x3000 781: " + needed,
                  "final-path 0x3000 " + std::to_string(deep.size() + 2) +
                      ": " + (countsNul ? needed : size)}));
    EXPECT_EQ(os.CallsOf("close"), std::vector<std::string>{"close 0x3000"});
  }
}

// An answer that cannot be had, or one that keeps growing, is no final path.
TEST_F(FakeTest, FinalPathNotToBeHad) {
  os.finals["C:\\a.txt"].error = 50;
  std::string final = "x";
  EXPECT_EQ(platform::FinalPathOf("C:\\a.txt", final), 50u);
  EXPECT_EQ(final, "");
  os.finals["C:\\b.txt"].openError = 3;
  EXPECT_EQ(platform::FinalPathOf("C:\\b.txt", final), 3u);
}

} // namespace

namespace {

// The raised run writes only through what it judged: the folders' final
// paths taken once, each file's source, temporary and destination held to
// them through the handle that reads or writes it. A folder re-pointed at
// any moment (a junction any user may make, here at System32) or a file
// that turns out elsewhere makes that file fail, and nothing is written
// outside.
using Calls = std::vector<std::string>;
const std::string kMarker = "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70";
const std::string kApp = "C:\\Programs\\App\\";
const std::string kAppFinal = "\\\\?\\C:\\Programs\\App\\";
const std::string kPackFinal = "\\\\?\\D:\\Pack\\";
const std::string kTempFinal = "\\\\?\\C:\\Users\\Ann\\AppData\\Local\\Temp\\";
const std::string kSystem32 = "\\\\?\\C:\\Windows\\System32\\";
const std::string kA = kApp + "a.txt";
const std::string kLng = kApp + "QUILLFEN.LNG";

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// From now on (once when holds), every name below the program folder that
// is asked for its final path lies in System32, as one made or opened
// through the re-pointed folder does; the folder's own judgement stands.
void RepointWhen(FakePlatform& os,
                 std::function<bool(const FakePlatform&)> when) {
  os.beforeFinalPath = [when](FakePlatform& m, const std::string& path) {
    if (StartsWith(path, kApp) && path != kApp && when(m) &&
        m.finals[path].path.empty())
      m.finals[path].path = kSystem32 + path.substr(kApp.size());
  };
}

// No call by name writes, and every handle that is read or written was last
// told a final path inside the folder it belongs to: a write, its end, its
// flush and its rename inside the program folder or the temporary folder,
// a read there or in the pack; a rename also told again after the last
// write.
::testing::AssertionResult ThroughJudgedHandles(const FakePlatform& os) {
  const Calls& calls = os.Calls();
  for (const char* byName :
       {"copy ", "move ", "delete ", "set-attributes ", "flush "})
    for (const std::string& call : calls)
      if (StartsWith(call, byName))
        return ::testing::AssertionFailure() << "by name: " << call;
  std::map<std::string, std::size_t> lastWrite;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    std::string kind = call.substr(0, call.find(' '));
    bool reads = kind == "read";
    if (!reads && kind != "write" && kind != "end-file" &&
        kind != "flush-handle" && kind != "rename")
      continue;
    std::string handle = call.substr(kind.size() + 1);
    handle = handle.substr(0, handle.find_first_of(" :"));
    const FakePlatform::Told* told = nullptr;
    for (const FakePlatform::Told& t : os.FinalsTold()) {
      std::ostringstream hex;
      hex << "0x" << std::hex << t.file;
      if (t.call < i && hex.str() == handle)
        told = &t;
    }
    if (told == nullptr)
      return ::testing::AssertionFailure() << "never judged: " << call;
    bool inside = StartsWith(told->path, kAppFinal) ||
                  StartsWith(told->path, kTempFinal) ||
                  (reads && StartsWith(told->path, kPackFinal));
    if (!inside)
      return ::testing::AssertionFailure()
             << call << " through a handle at " << told->path;
    if (kind == "write")
      lastWrite[handle] = i;
    if (kind == "rename" && lastWrite.count(handle) != 0 &&
        told->call < lastWrite[handle])
      return ::testing::AssertionFailure() << "not judged again: " << call;
  }
  return ::testing::AssertionSuccess();
}

struct HandleCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  int exitCode;
  std::vector<std::string> placed; // of a.txt and QUILLFEN.LNG
};

std::ostream& operator<<(std::ostream& out, const HandleCase& c) {
  return out << c.name;
}

// To the destination's judged final path, never a bare name (Windows takes
// one relative to the current directory).
const std::string kRenameA = "rename 0x5000 " + kAppFinal + "a.txt replace";

const HandleCase kHandles[] = {
    {"Plain", [](FakePlatform&) {}, 0, {"a.txt", "QUILLFEN.LNG"}},
    // Re-pointed once the folders are judged, before the first file: every
    // name now leads into System32.
    {"FolderRepointedBeforeTheFirstFile",
     [](FakePlatform& os) {
       RepointWhen(os, [](const FakePlatform&) { return true; });
     },
     4, {}},
    {"FolderRepointedBetweenTwoFiles",
     [](FakePlatform& os) {
       // Once a.txt's new file is placed and let go.
       RepointWhen(os, [](const FakePlatform& m) {
         const Calls& calls = m.Calls();
         return std::find(calls.begin(), calls.end(), "close 0x5000") !=
                calls.end();
       });
     },
     4, {"a.txt"}},
    // After the names were looked at: the temporary is made through the
    // re-pointed folder, and its handle tells so before its first byte.
    {"FolderRepointedAfterTheLook",
     [](FakePlatform& os) {
       RepointWhen(os, [](const FakePlatform& m) {
         return !m.CallsOf("create-new").empty();
       });
     },
     4, {}},
    {"NewFileOutside",
     [](FakePlatform& os) {
       os.finals[kA + "~new"].path = kSystem32 + "a.txt~new";
     },
     3, {"QUILLFEN.LNG"}},
    // Inside at the first check, elsewhere by the rename.
    {"NewFileMovedWhileWritten",
     [](FakePlatform& os) {
       os.finals[kA + "~new"].later = {kSystem32 + "a.txt~new"};
     },
     3, {"QUILLFEN.LNG"}},
    {"NewFileWithoutFinalPath",
     [](FakePlatform& os) { os.finals[kA + "~new"].error = 1; }, 3,
     {"QUILLFEN.LNG"}},
    // The pack's folder re-pointed once judged: no source is read.
    {"PackFolderRepointedBeforeTheFirstFile",
     [](FakePlatform& os) {
       os.beforeFinalPath = [](FakePlatform& m, const std::string& path) {
         const std::string pack = kInstallerDir;
         if (StartsWith(path, pack) && path != pack &&
             m.finals[path].path.empty())
           m.finals[path].path =
               "\\\\?\\E:\\Secret\\" + path.substr(pack.size());
       };
     },
     4, {}},
    // The source as the look found it, elsewhere by the time it is held.
    {"SourceRepointedAfterTheLook",
     [](FakePlatform& os) {
       os.finals["D:\\Pack\\a.txt"].later = {"\\\\?\\E:\\Secret\\a.txt"};
     },
     3, {"QUILLFEN.LNG"}},
    {"SourceGainsASecondName",
     [](FakePlatform& os) {
       os.facts["D:\\Pack\\a.txt"] = {{std::nullopt, 2u, std::nullopt}};
     },
     3, {"QUILLFEN.LNG"}},
    // The pack's disk gone part-way: the new file goes through its handle.
    {"PackGoneWhileCopied",
     [](FakePlatform& os) { os.readFails["D:\\Pack\\a.txt"] = {500, 21}; },
     3, {"QUILLFEN.LNG"}},
    // The rename refused (a running Quillfen): written in place through the
    // destination's own handle, judged by it.
    {"InPlaceThroughItsHandle",
     [](FakePlatform& os) { os.errors[kRenameA] = {5}; }, 0,
     {"a.txt", "QUILLFEN.LNG"}},
    {"InPlaceDestinationRepointed",
     [](FakePlatform& os) {
       os.errors[kRenameA] = {5};
       os.finals[kA].later = {kSystem32 + "a.txt"};
     },
     3, {"QUILLFEN.LNG"}},
    {"InPlaceDestinationGainsASecondName",
     [](FakePlatform& os) {
       os.errors[kRenameA] = {5};
       os.facts[kA] = {{std::nullopt, 2u, std::nullopt}};
     },
     3, {"QUILLFEN.LNG"}},
};

class Handles : public FakeTest,
                public ::testing::WithParamInterface<HandleCase> {};

TEST_P(Handles, WrittenOnlyThroughWhatWasJudged) {
  const HandleCase& c = GetParam();
  Arrange(os);
  Register(os);
  os.commandLine += " " + kMarker + " a.txt";
  os.attributes[kA] = {fake::kFileAttributeArchive};
  os.attributes[kLng] = {fake::kFileAttributeArchive};
  c.arrange(os);
  const std::map<std::string, std::vector<unsigned char>> old = {
      {"a.txt", os.Bytes(kA)}, {"QUILLFEN.LNG", os.Bytes(kLng)}};

  EXPECT_EQ(InstallerMain(), c.exitCode);
  EXPECT_TRUE(ThroughJudgedHandles(os));
  for (const char* name : {"a.txt", "QUILLFEN.LNG"}) {
    SCOPED_TRACE(name);
    bool placed = std::find(c.placed.begin(), c.placed.end(), name) !=
                  c.placed.end();
    EXPECT_TRUE(os.Bytes(kApp + name) ==
                (placed ? os.Bytes(kInstallerDir + std::string(name))
                        : old.at(name)));
  }
  // What this run made and did not keep went through its own handle.
  EXPECT_EQ(Temporaries(os), Calls{});
  EXPECT_EQ(os.OpenHandles(), Calls{});
}

INSTANTIATE_TEST_SUITE_P(Confined, Handles, ::testing::ValuesIn(kHandles),
                         CaseName());

// A file copied directly (its temporary's name is one of the pack's) made
// new through the re-pointed folder: its handle tells so before its first
// byte, and it goes again through that handle.
TEST_F(FakeTest, RaisedRunDirectNewFileOutside) {
  const std::string direct = kApp + "b.dat";
  Arrange(os);
  Register(os);
  os.commandLine += " " + kMarker + " b.dat~new b.dat";
  os.finals[direct].openError = platform::kErrorFileNotFound; // the look
  os.finals[direct].path = kSystem32 + "b.dat";               // the new one
  EXPECT_EQ(InstallerMain(), 3);
  EXPECT_TRUE(BoxesAre(os, {{FileFailed("B.DAT"), kError},
                            {kInstalled, kInformation}}));
  EXPECT_TRUE(ThroughJudgedHandles(os));
  const Calls made = os.CallsOf("create-new");
  ASSERT_EQ(std::count(made.begin(), made.end(),
                       "create-new " + direct + " 0x0: 0x5004"),
            1);
  const Calls writes = os.CallsOf("write");
  EXPECT_TRUE(std::none_of(writes.begin(), writes.end(),
                           [](const std::string& call) {
                             return StartsWith(call, "write 0x5004 ");
                           }));
  EXPECT_FALSE(os.Stands(direct));
  EXPECT_EQ(os.OpenHandles(), Calls{});
}

// With raised rights a leftover is judged as itself against the judged
// program folder: only a plain file of one name lying there is removed,
// through the handle that judged it; anything else stays, and so does the
// old file.
TEST_F(FakeTest, RaisedRunRemovesOnlyItsOwnKindOfLeftover) {
  const std::string leftover = kLng + "~new";
  struct Left {
    const char* name;
    std::uint32_t attributes;
    std::function<void(FakePlatform&)> arrange;
    bool removed;
  };
  const Left kLefts[] = {
      {"PlainFile", fake::kFileAttributeArchive, [](FakePlatform&) {}, true},
      {"ReadOnlyFile", 0x21, [](FakePlatform&) {}, true},
      {"Link", 0x420, [](FakePlatform&) {}, false},
      {"Folder", 0x10, [](FakePlatform&) {}, false},
      {"TwoNames", fake::kFileAttributeArchive,
       [&](FakePlatform& m) { m.finals[leftover].links = 2; }, false},
      {"NoFinalPath", fake::kFileAttributeArchive,
       [&](FakePlatform& m) { m.finals[leftover].error = 1; }, false},
      {"LiesInSystem32", fake::kFileAttributeArchive,
       [&](FakePlatform& m) {
         m.finals[leftover].path = kSystem32 + "QUILLFEN.LNG~new";
       },
       false},
  };
  for (const Left& l : kLefts) {
    SCOPED_TRACE(l.name);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    os.attributes[kLng] = {fake::kFileAttributeArchive};
    os.attributes[leftover] = {l.attributes, platform::kInvalidFileAttributes};
    l.arrange(os);
    const std::vector<unsigned char> old = os.Bytes(kLng);
    JudgedFolders judged;
    ASSERT_TRUE(JudgeFolders(kInstallerDir, kProgramDir, judged));

    EXPECT_EQ(CopyToProgramDir("QUILLFEN.LNG", &judged), l.removed);
    EXPECT_EQ(os.CallsOf("delete-handle"),
              l.removed ? Calls{"delete-handle 0x7000: ok"} : Calls{});
    EXPECT_EQ(os.Stands(leftover), !l.removed);
    if (!l.removed) {
      EXPECT_TRUE(os.Bytes(kLng) == old);
      EXPECT_EQ(os.CallsOf("create-new"), Calls{});
    }
    EXPECT_TRUE(ThroughJudgedHandles(os));
    EXPECT_EQ(os.OpenHandles(), Calls{});
  }
}

// The new file gets the old one's hidden and system bits where it is made,
// so that the rename brings them; read-only is never made.
TEST_F(FakeTest, RaisedRunMakesTheNewFileHiddenOrSystem) {
  for (std::uint32_t old : {0x20u, 0x22u, 0x24u, 0x26u}) {
    SCOPED_TRACE(old);
    Restart();
    Arrange(os);
    ProgramExePath = kExe;
    os.attributes[kLng] = {old};
    JudgedFolders judged;
    ASSERT_TRUE(JudgeFolders(kInstallerDir, kProgramDir, judged));
    EXPECT_TRUE(CopyToProgramDir("QUILLFEN.LNG", &judged));
    std::ostringstream made;
    made << "create-new " << kLng << "~new 0x" << std::hex << (old & 0x6u)
         << ": 0x5000";
    EXPECT_EQ(os.CallsOf("create-new"), Calls{made.str()});
  }
}

// Once the rename has replaced the old file, the destination holds the new
// one whatever is asked of it afterwards: a question that cannot be
// answered then (the final path not to be had, another name seen) must not
// take the only copy away.
TEST_F(FakeTest, RenamedFileNeverTakenAwayForAnUnansweredQuestion) {
  for (bool secondName : {false, true}) {
    SCOPED_TRACE(secondName ? "a second name seen" : "no final path");
    Restart();
    Arrange(os);
    Register(os);
    os.commandLine += " " + kMarker;
    os.attributes[kLng] = {fake::kFileAttributeArchive};
    os.beforeFinalPath = [secondName](FakePlatform& m, const std::string&) {
      if (m.CallsOf("rename").empty())
        return;
      if (secondName)
        m.facts[kLng] = {{std::nullopt, 2u, std::nullopt}};
      else
        m.finals[kLng].error = 1;
    };
    InstallerMain();
    EXPECT_EQ(os.CallsOf("rename").size(), 1u);
    EXPECT_FALSE(os.Bytes(kLng).empty());
  }
}

} // namespace
