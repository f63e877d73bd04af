// Raised rights on demand: asked for only by an administrator whose rights
// are limited, only where the program folder refuses new files, once; the
// run started with them passes its outcome on, and reaches no further than
// the user's own rights would have.
#include "installer/RunInstaller.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace world;
using fake::FakePlatform;
using Calls = std::vector<std::string>;

const std::string kMarker = "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70";
// The fake's random bytes are 0x00, 0x01, ... in turn.
const std::string kToken = "000102030405060708090a0b0c0d0e0f";
const std::string kChannel = "Local\\QuillfenLanguageInstaller." + kToken;
const std::string kProbe = "C:\\Programs\\App\\LNGPROBE.TMP";
const std::string kLimited = "elevation-type: 3";
const std::string kProbeMissing = "attributes " + kProbe + ": error 2";
const std::string kProbeDenied = "probe " + kProbe + ": error 5";
const std::string kStart = "start-elevated " + std::string(kInstaller) + " " +
                           kMarker + "?" + kToken +
                           " \"a.txt\" \"Read Me.txt\" owner 0x2c";
const Calls kBeforeStart = {"random 16: ok",
                            "shared-create " + kChannel + ": 0x4c",
                            "window Quillfen Language Installer: 0x2c"};
const std::string kWaitChild = "wait 0x9c: 0x0";
const std::string kCloseChild = "close 0x9c";
const std::string kReleaseImage = "close 0x5c";
const Box kInstalledBox{kInstalled, kInformation};

bool Starts(const std::string& call, const std::string& kind) {
  return call.compare(0, kind.size(), kind) == 0;
}

// The calls from the token's elevation type on, up to the first file's (the
// own path's module-name and full-path) or the mutex's release; the final
// paths of the system folders left out (ConfinementTest has them).
Calls ElevationCalls(const FakePlatform& os) {
  const Calls& all = os.Calls();
  auto from = std::find_if(all.begin(), all.end(), [&](const std::string& c) {
    return Starts(c, "elevation-type");
  });
  auto to = std::find_if(from, all.end(), [&](const std::string& c) {
    return Starts(c, "full-path") || Starts(c, "release");
  });
  if (to != all.end() && Starts(*to, "full-path") && to != from)
    --to;
  Calls calls;
  for (auto call = from; call != to; ++call)
    if (!Starts(*call, "query ") && !Starts(*call, "final-path ") &&
        !Starts(*call, "close 0x3"))
      calls.push_back(*call);
  return calls;
}

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ElevationCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  Calls calls;           // from the elevation type up to the first file
  bool here;             // the files placed by this run
  int exitCode;
};

std::ostream& operator<<(std::ostream& out, const ElevationCase& c) {
  return out << c.name;
}

void Limited(FakePlatform& os) {
  os.elevationType = platform::kTokenElevationTypeLimited;
  os.errors["probe " + kProbe] = {platform::kErrorAccessDenied};
}

// The started run writes word into its channel as it ends, or nothing.
void Reports(FakePlatform& os, std::optional<std::uint32_t> word) {
  os.childRun = [word](FakePlatform& child) {
    if (word)
      child.WriteSharedWord(kChannel.c_str(), *word);
  };
}

std::string Hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The outcome the started run told, or none (killed, crashed: whatever its
// exit code), and the first run's exit code.
ElevationCase Child(const char* name, std::optional<std::uint32_t> word,
                    int exitCode) {
  Calls told;
  if (word)
    told.push_back("shared-write " + kChannel + " " + Hex(*word) + ": ok");
  return {name,
          [word](FakePlatform& os) {
            Limited(os);
            Reports(os, word);
          },
          Join({{kLimited, kProbeMissing, kProbeDenied}, kBeforeStart,
                {kStart + ": 0x9c", "destroy-window 0x2c", kReleaseImage,
                 kWaitChild},
                told,
                {"shared-read 0x4c: " + Hex(word ? *word : 0), kCloseChild,
                 "close 0x4c"}}),
          false,
          exitCode};
}

const ElevationCase kCases[] = {
    // No linked full token to raise to, or no way to tell: as before.
    {"StandardUser", [](FakePlatform&) {}, {"elevation-type: 1", kReleaseImage},
     true, 0},
    {"AlreadyElevated",
     [](FakePlatform& os) {
       Limited(os);
       os.elevationType = platform::kTokenElevationTypeFull;
     },
     {"elevation-type: 2", kReleaseImage}, true, 0},
    {"NoSuchClass",
     [](FakePlatform& os) {
       Limited(os);
       os.elevationError = 87;
     },
     {"elevation-type: error 87", kReleaseImage}, true, 0},
    // The program could not be held: it could be swapped before the prompt.
    {"ImageNotHeld",
     [](FakePlatform& os) {
       Limited(os);
       os.holdError = platform::kErrorSharingViolation;
     },
     {kLimited}, true, 0},
    // The folder lets the user make files, or answers otherwise.
    {"FolderWritable",
     [](FakePlatform& os) {
       os.elevationType = platform::kTokenElevationTypeLimited;
     },
     {kLimited, kProbeMissing, "probe " + kProbe + ": ok",
      "attributes C:\\Programs\\App\\QUILLFEN.LNG: error 2", kReleaseImage},
     true, 0},
    {"FolderOtherAnswer",
     [](FakePlatform& os) {
       Limited(os);
       os.errors["probe " + kProbe] = {80};
     },
     {kLimited, kProbeMissing, "probe " + kProbe + ": error 80",
      "attributes C:\\Programs\\App\\QUILLFEN.LNG: error 2", kReleaseImage},
     true, 0},
    // A probe left by a power cut goes first.
    {"LeftoverProbe",
     [](FakePlatform& os) {
       Limited(os);
       os.attributes[kProbe] = {fake::kFileAttributeArchive,
                                fake::kFileAttributeArchive,
                                platform::kInvalidFileAttributes};
       Reports(os, 0x514C0000u);
     },
     Join({{kLimited, "attributes " + kProbe + ": 0x20",
            "attributes " + kProbe + ": 0x20",
            "set-attributes " + kProbe + " 0x80: ok",
            "delete " + kProbe + ": ok", kProbeMissing, kProbeDenied},
           kBeforeStart,
           {kStart + ": 0x9c", "destroy-window 0x2c", kReleaseImage, kWaitChild,
            "shared-write " + kChannel + " 0x514c0000: ok",
            "shared-read 0x4c: 0x514c0000", kCloseChild, "close 0x4c"}}),
     false, 0},
    // Declined at the prompt, or not started: as a run without raised rights.
    {"Declined",
     [](FakePlatform& os) {
       Limited(os);
       os.startError = platform::kErrorCancelled;
     },
     Join({{kLimited, kProbeMissing, kProbeDenied}, kBeforeStart,
           {kStart + ": error 1223", "destroy-window 0x2c", kReleaseImage,
            "close 0x4c"}}),
     true, 0},
    {"StartFails",
     [](FakePlatform& os) {
       Limited(os);
       os.startError = platform::kErrorFileNotFound;
     },
     Join({{kLimited, kProbeMissing, kProbeDenied}, kBeforeStart,
           {kStart + ": error 2", "destroy-window 0x2c", kReleaseImage,
            "close 0x4c"}}),
     true, 0},
    // No channel for the outcome, so no start.
    {"NoRandomToken",
     [](FakePlatform& os) {
       Limited(os);
       os.randomWorks = false;
     },
     {kLimited, kProbeMissing, kProbeDenied, "random 16: failed", kReleaseImage},
     true, 0},
    {"ChannelTaken",
     [](FakePlatform& os) {
       Limited(os);
       os.sharedWords[kChannel] = 0x514C0000u;
     },
     {kLimited, kProbeMissing, kProbeDenied, "random 16: ok",
      "shared-create " + kChannel + ": error 183", kReleaseImage},
     true, 0},
    // No window of its own to own the prompt: started all the same.
    {"NoOwnerWindow",
     [](FakePlatform& os) {
       Limited(os);
       os.windowWorks = false;
       Reports(os, 0x514C0000u);
     },
     {kLimited, kProbeMissing, kProbeDenied, "random 16: ok",
      "shared-create " + kChannel + ": 0x4c",
      "window Quillfen Language Installer: 0x0",
      "start-elevated " + std::string(kInstaller) + " " + kMarker + "?" +
          kToken + " \"a.txt\" \"Read Me.txt\" owner 0x0: 0x9c",
      kReleaseImage, kWaitChild, "shared-write " + kChannel + " 0x514c0000: ok",
      "shared-read 0x4c: 0x514c0000", kCloseChild, "close 0x4c"},
     false, 0},
    // Started, but nothing to wait for.
    {"NoProcessHandle",
     [](FakePlatform& os) {
       Limited(os);
       os.startedProcess = 0;
     },
     Join({{kLimited, kProbeMissing, kProbeDenied}, kBeforeStart,
           {kStart + ": 0x0", "destroy-window 0x2c", kReleaseImage,
            "close 0x4c"}}),
     false, 4},
    // Its outcome passed on where it told one of the installer's, else 4.
    Child("ChildInstalled", 0x514C0000u, 0),
    Child("ChildRegistryError", 0x514C0001u, 1),
    Child("ChildNotInstalled", 0x514C0002u, 2),
    Child("ChildNamedFileFailed", 0x514C0003u, 3),
    Child("ChildLanguageFileFailed", 0x514C0004u, 4),
    Child("ChildToldOutOfRange", 0x514C0005u, 4),
    Child("ChildToldGarbage", 0x00000003u, 4),
    // Ended from outside or crashed: it told nothing, whatever its exit code.
    Child("ChildEndedUntold", std::nullopt, 4),
};

class Elevation : public FakeTest,
                  public ::testing::WithParamInterface<ElevationCase> {};

TEST_P(Elevation, AskedOnlyWhereNeeded) {
  const ElevationCase& c = GetParam();
  Arrange(os);
  Register(os);
  os.commandLine += " a.txt \"Read Me.txt\"";
  c.arrange(os);

  EXPECT_EQ(InstallerMain(), c.exitCode);
  EXPECT_EQ(ElevationCalls(os), c.calls);
  if (c.here) {
    EXPECT_TRUE(BoxesAre(os, {kInstalledBox}));
    EXPECT_EQ(os.CallsOf("copy").size(), 3u);
  } else {
    // The first run shows nothing and copies nothing itself.
    EXPECT_TRUE(BoxesAre(os, {}));
    EXPECT_EQ(os.CallsOf("copy"), Calls{});
  }
  // It holds the one-run mutex for the run it started.
  EXPECT_EQ(os.CallsOf("mutex-create").size(), 1u);
  EXPECT_EQ(os.CallsOf("release"), Calls{"release 0x7c"});
}

INSTANTIATE_TEST_SUITE_P(Runs, Elevation, ::testing::ValuesIn(kCases),
                         CaseName());

// Not installed: nothing is asked for, whatever the folder.
TEST_F(FakeTest, NotInstalledAsksNothing) {
  Arrange(os);
  Limited(os);
  EXPECT_EQ(InstallerMain(), 2);
  EXPECT_EQ(ElevationCalls(os), Calls{});
  EXPECT_EQ(os.CallsOf("probe"), Calls{});
}

// The run started with raised rights: the marker goes before anything else,
// it neither waits for the mutex its parent holds nor asks again (under Wine
// its token is limited too, so asking again would start runs without end),
// and refuses names that leave the two folders.
TEST_F(FakeTest, ElevatedRunTakesTheMarkerOnly) {
  Arrange(os);
  Register(os);
  Limited(os);
  os.commandLine += " " + kMarker + " a.txt ..\\x.txt \"Read Me.txt\"";
  os.fullPaths["C:\\Programs\\App\\..\\x.txt"] = "C:\\Programs\\x.txt";
  os.fullPaths["D:\\Pack\\..\\x.txt"] = "D:\\x.txt";

  EXPECT_EQ(InstallerMain(), 3);
  EXPECT_TRUE(BoxesAre(os, {{FileFailed("..\\X.TXT"), kError}, kInstalledBox}));
  EXPECT_EQ(os.CallsOf("copy"),
            (Calls{"copy D:\\Pack\\a.txt > C:\\Programs\\App\\a.txt~new: ok",
                   "copy D:\\Pack\\Read Me.txt > C:\\Programs\\App\\Read "
                   "Me.txt~new: ok",
                   "copy D:\\Pack\\QUILLFEN.LNG > "
                   "C:\\Programs\\App\\QUILLFEN.LNG~new: ok"}));
  EXPECT_EQ(os.CallsOf("mutex-create"), Calls{});
  EXPECT_EQ(ElevationCalls(os), Calls{});
  EXPECT_EQ(os.CallsOf("probe"), Calls{});
  EXPECT_EQ(os.CallsOf("start-elevated"), Calls{});
}

// Names that leave a folder, on either side; a name that only seems to
// leave stays. Without raised rights every one of them is copied as given.
TEST_F(FakeTest, ElevatedRunRefusesNamesLeavingTheFolders) {
  struct Reach {
    const char* name;
    std::string fullDestination; // "" when the name is its own full path
    std::string fullSource;
    bool refused;
  };
  const Reach kReaches[] = {
      {"..\\..\\Windows\\System32\\x.dll", "C:\\Windows\\System32\\x.dll",
       "C:\\Windows\\System32\\x.dll", true},
      {"sub\\..\\..\\App2\\x", "C:\\Programs\\App2\\x", "D:\\App2\\x", true},
      {"..\\Pack\\x", "C:\\Programs\\Pack\\x", "D:\\Pack\\x", true},
      // The destination stays inside; the source leaves the pack.
      {"..\\App\\x", "C:\\Programs\\App\\x", "D:\\App\\x", true},
      {"sub\\..\\x", "C:\\Programs\\App\\x", "D:\\Pack\\x", false},
      {"sub\\x", "", "", false},
  };
  for (const Reach& r : kReaches) {
    for (bool elevated : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (elevated ? " elevated" : ""));
      Restart();
      Arrange(os);
      Register(os);
      os.commandLine += std::string(elevated ? " " + kMarker : "") + " " +
                        r.name;
      if (!r.fullDestination.empty()) {
        os.fullPaths[std::string(kProgramDir) + r.name] = r.fullDestination;
        os.fullPaths[std::string(kInstallerDir) + r.name] = r.fullSource;
      }
      bool refused = elevated && r.refused;

      EXPECT_EQ(InstallerMain(), refused ? 3 : 0);
      EXPECT_EQ(os.CallsOf("copy").size(), refused ? 1u : 2u);
    }
  }
}

// The marker counts only as the very first argument: anywhere else it is a
// name like any other, and the run asks as usual.
TEST_F(FakeTest, MarkerElsewhereIsAName) {
  Arrange(os);
  Register(os);
  os.commandLine += " a.txt " + kMarker;
  EXPECT_EQ(InstallerMain(), 0);
  EXPECT_EQ(ElevationCalls(os), (Calls{"elevation-type: 1", kReleaseImage}));
  EXPECT_EQ(os.CallsOf("mutex-create").size(), 1u);
  EXPECT_EQ(os.CallsOf("copy").size(), 3u);
}

} // namespace
