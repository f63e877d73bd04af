// Raised rights on demand: asked for only by an administrator whose rights
// are limited, only where the program folder refuses new files, once; the
// run started with them passes its outcome on, and reaches no further than
// the user's own rights would have.
#include "installer/CopyToProgramDir.h"
#include "installer/Elevation.h"
#include "installer/PackNames.h"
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
// The folder probed goes first, then the names.
const std::string kPassed =
    " \"C:\\Programs\\App\\\" \"a.txt\" \"Read Me.txt\"";
const std::string kStart = "start-elevated " + std::string(kInstaller) + " " +
                           kMarker + "?" + kToken + kPassed + " owner 0x2c";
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
// own path's module-name) or the mutex's release; the final paths of the
// system folders (ConfinementTest has them) and the full paths of the pack's
// own names (PackNamesTest) left out.
Calls ElevationCalls(const FakePlatform& os) {
  const Calls& all = os.Calls();
  auto from = std::find_if(all.begin(), all.end(), [&](const std::string& c) {
    return Starts(c, "elevation-type");
  });
  auto to = std::find_if(from, all.end(), [&](const std::string& c) {
    return Starts(c, "module-name") || Starts(c, "release");
  });
  Calls calls;
  for (auto call = from; call != to; ++call)
    if (!Starts(*call, "query ") && !Starts(*call, "final-path ") &&
        !Starts(*call, "close 0x3") && !Starts(*call, "full-path "))
      calls.push_back(*call);
  return calls;
}

Calls CallsWithout(const FakePlatform& os, const std::string& kind) {
  Calls calls;
  for (const std::string& call : os.Calls())
    if (!Starts(call, kind + " "))
      calls.push_back(call);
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
       os.errors["hold " + std::string(kInstaller)] = {
           platform::kErrorSharingViolation};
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
                                platform::kInvalidFileAttributes};
       os.sizes[kProbe] = {0};
       Reports(os, 0x514C0000u);
     },
     // Judged and removed through one handle: empty, one name, where it
     // stands.
     Join({{kLimited, "attributes " + kProbe + ": 0x20",
            "open-itself " + kProbe + ": 0x7000", "facts 0x7000: 0x20 1 0",
            "delete-handle 0x7000: ok",
            "close 0x7000", kProbeMissing, kProbeDenied},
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
          kToken + kPassed + " owner 0x0: 0x9c",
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
  // Each through handles: made new, renamed by its handle; no copy by name.
  EXPECT_EQ(os.CallsOf("create-new"),
            (Calls{"create-new C:\\Programs\\App\\a.txt~new 0x0: 0x5000",
                   "create-new C:\\Programs\\App\\Read Me.txt~new 0x0: 0x5004",
                   "create-new C:\\Programs\\App\\QUILLFEN.LNG~new 0x0: "
                   "0x5008"}));
  EXPECT_EQ(os.CallsOf("rename"),
            (Calls{"rename 0x5000 \\\\?\\C:\\Programs\\App\\a.txt replace: ok",
                   "rename 0x5004 \\\\?\\C:\\Programs\\App\\Read Me.txt "
                   "replace: ok",
                   "rename 0x5008 \\\\?\\C:\\Programs\\App\\QUILLFEN.LNG "
                   "replace: ok"}));
  EXPECT_EQ(os.CallsOf("copy"), Calls{});
  EXPECT_EQ(os.CallsOf("move"), Calls{});
  // The folders judged once for all files, the system folders with them.
  Calls queried = os.CallsOf("query");
  for (const std::string folder :
       {"C:\\Programs\\App\\", "D:\\Pack\\", "C:\\Program Files"})
    EXPECT_EQ(std::count_if(queried.begin(), queried.end(),
                            [&](const std::string& call) {
                              return Starts(call, "query " + folder + ": ");
                            }),
              1)
        << folder;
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
      // Placed by name, or with raised rights through a handle.
      EXPECT_EQ(os.CallsOf(elevated ? "create-new" : "copy").size(),
                refused ? 1u : 2u);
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

namespace {

// A program folder the raised run must never write: no prompt for it, the
// run goes on with the user's rights; a raised run started for it all the
// same places nothing.
TEST_F(FakeTest, SystemFolderNeverPromptedFor) {
  Arrange(os);
  const std::string exe = "C:\\Windows\\System32\\notepad.exe";
  os.attributes[exe] = {fake::kFileAttributeArchive};
  Register(os, exe);
  Limited(os);
  os.errors["probe C:\\Windows\\System32\\LNGPROBE.TMP"] = {
      platform::kErrorAccessDenied};
  os.commandLine += " evil.dll";
  EXPECT_EQ(InstallerMain(), 0);
  EXPECT_EQ(os.CallsOf("start-elevated"), Calls{});
  EXPECT_EQ(os.CallsOf("random"), Calls{});
  EXPECT_EQ(os.CallsOf("copy").size(), 2u);
}

TEST_F(FakeTest, ElevatedRunPlacesNothingInASystemFolder) {
  for (const char* exe : {"C:\\Windows\\System32\\notepad.exe", "C:\\app.exe",
                          "C:\\Program Files\\app.exe"}) {
    SCOPED_TRACE(exe);
    Restart();
    Arrange(os);
    os.attributes[exe] = {fake::kFileAttributeArchive};
    Register(os, exe);
    os.commandLine += " " + kMarker + " evil.dll windows\\system32\\evil2.dll";
    EXPECT_EQ(InstallerMain(), 4);
    EXPECT_TRUE(BoxesAre(os, {{FileFailed("EVIL.DLL"), kError},
                              {FileFailed("WINDOWS\\SYSTEM32\\EVIL2.DLL"), kError},
                              {kLanguageFailed, kError}}));
    EXPECT_EQ(os.CallsOf("copy"), Calls{});
  }
}

// The raised run tells its outcome through the channel its token names,
// whatever way the run ends; without a token it tells nobody.
TEST_F(FakeTest, ElevatedRunReportsItsOutcome) {
  struct Ending {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    int exitCode;
  };
  const Ending kEndings[] = {
      {"Installed", [](FakePlatform& m) { Register(m); }, 0},
      {"NotInstalled", [](FakePlatform&) {}, 2},
      {"NamedFileFailed",
       [](FakePlatform& m) {
         Register(m);
         m.commandLine += " missing.txt";
         Fails(m, {"hold D:\\Pack\\missing.txt"});
       },
       3},
      {"LanguageFileFailed",
       [](FakePlatform& m) {
         Register(m);
         Fails(m, {"hold D:\\Pack\\QUILLFEN.LNG"});
       },
       4},
      {"RegistryError",
       [](FakePlatform& m) {
         m.SetValue(kKey, kValue, fake::kRegDword,
                     fake::RawBytes("\x01\x02\x03\x04"));
       },
       1},
  };
  for (const Ending& e : kEndings) {
    SCOPED_TRACE(e.name);
    Restart();
    Arrange(os);
    os.sharedWords[kChannel] = 0; // made by the run that started this one
    os.commandLine += " " + kMarker + "?" + kToken + " " + kProgramDir;
    e.arrange(os);
    EXPECT_EQ(InstallerMain(), e.exitCode);
    EXPECT_EQ(os.sharedWords[kChannel],
              0x514C0000u + static_cast<std::uint32_t>(e.exitCode));
    EXPECT_EQ(os.CallsOf("shared-write").size(), 1u);
    // Told once the last box is gone.
    EXPECT_EQ(os.Calls().back().compare(0, 12, "shared-write"), 0);
  }

  Restart();
  Arrange(os);
  Register(os);
  os.commandLine += " " + kMarker;
  EXPECT_EQ(InstallerMain(), 0);
  EXPECT_EQ(os.CallsOf("shared-write"), Calls{});
}

// Only the marker, alone or with a token of 32 lower-case hex digits, makes
// the raised run; anything else after it is a name (which no file can have).
// With a token the next argument is the folder prompted for, no name.
TEST_F(FakeTest, MarkerTakesATokenOnly) {
  struct Marker {
    std::string argument;
    bool elevated;
    std::size_t left = 2; // of the folder and the name
  };
  const Marker kMarkers[] = {
      {kMarker, true},
      {kMarker + "?" + kToken, true, 1},
      {kMarker + "?" + kToken.substr(1), false},
      {kMarker + "?" + kToken + "0", false},
      {kMarker + "?000102030405060708090A0B0C0D0E0F", false},
      {kMarker + "?" + std::string(32, 'g'), false},
      {kMarker + "x", false},
      {kMarker + "?", false},
      {kMarker.substr(0, kMarker.size() - 1), false},
  };
  for (const Marker& m : kMarkers) {
    SCOPED_TRACE(m.argument);
    std::vector<std::string> arguments = {m.argument, kProgramDir, "a.txt"};
    EXPECT_EQ(TakeElevatedMarker(arguments), m.elevated);
    EXPECT_EQ(arguments.size(), m.elevated ? m.left : 3u);
    EXPECT_EQ(arguments.back(), "a.txt");
    ReportElevatedOutcome(0); // forgets the token
  }
}

// The own executable is held before the one-run mutex is waited for, and
// let go before anything is placed, before the not-installed box, and as
// soon as the raised run has started; a raised run holds nothing.
TEST_F(FakeTest, ImageHeldFromTheStart) {
  auto index = [&](const std::string& call) {
    const Calls& all = os.Calls();
    return std::find(all.begin(), all.end(), call) - all.begin();
  };
  const std::string hold = "hold " + std::string(kInstaller) + ": 0x5c";

  Arrange(os);
  Register(os);
  InstallerMain();
  EXPECT_EQ(os.Calls()[1], hold);
  EXPECT_LT(index(hold), index("mutex-create Local\\QuillfenLanguageInstaller: 0x7c"));
  EXPECT_LT(index(kReleaseImage), index(CopyCall("QUILLFEN.LNG") + ": ok"));

  Restart();
  Arrange(os);
  InstallerMain();
  ASSERT_EQ(os.Boxes().size(), 1u);
  EXPECT_LT(index(kReleaseImage),
            static_cast<std::ptrdiff_t>(os.Boxes()[0].callsBefore));

  // The raised run holds the pack's files it reads, never its own.
  Restart();
  Arrange(os);
  Register(os);
  os.commandLine += " " + kMarker;
  InstallerMain();
  EXPECT_EQ(os.CallsOf("hold"),
            Calls{"hold " + std::string(kInstallerDir) + "QUILLFEN.LNG: 0x5c"});
}

// The probe's leftover found, opened as itself and judged where it stands:
// its folder's final path and its name; the facts the judgement asks.
Calls ProbeJudged(std::uint32_t attributes, std::uint64_t size,
                  std::uint32_t links = 1) {
  return {"attributes " + kProbe + ": " + Hex(attributes),
          "open-itself " + kProbe + ": 0x7000",
          "query C:\\Programs\\App\\: 0x3000",
          "final-path 0x3000 781: 19",
          "close 0x3000",
          "final-path 0x7000 781: 32",
          "facts 0x7000: " + Hex(attributes) + " " + std::to_string(links) +
              " " + std::to_string(size)};
}

// "Needs an administrator": a new file refused, or the language file there
// (not read-only) refused for writing; a sharing violation, a running
// Quillfen's, is no question of rights. The probe is removed only when it is
// the probe's own leftover.
TEST_F(FakeTest, ProbeAsksBothQuestions) {
  const std::string language = "C:\\Programs\\App\\QUILLFEN.LNG";
  struct ProbeCase {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    bool needs;
    Calls calls;
  };
  const std::string probeOk = "probe " + kProbe + ": ok";
  const ProbeCase kProbes[] = {
      {"NewFileRefused",
       [](FakePlatform& m) { m.errors["probe " + kProbe] = {5}; }, true,
       {kProbeMissing, kProbeDenied}},
      {"NoLanguageFile", [](FakePlatform&) {}, false,
       {kProbeMissing, probeOk, "attributes " + language + ": error 2"}},
      {"LanguageFileWritable",
       [&](FakePlatform& m) { m.attributes[language] = {0x20}; }, false,
       {kProbeMissing, probeOk, "attributes " + language + ": 0x20",
        "open-for-writing " + language + ": ok"}},
      {"LanguageFileRefused",
       [&](FakePlatform& m) {
         m.attributes[language] = {0x20};
         m.errors["open-for-writing " + language] = {5};
       },
       true,
       {kProbeMissing, probeOk, "attributes " + language + ": 0x20",
        "open-for-writing " + language + ": error 5"}},
      {"LanguageFileHeld",
       [&](FakePlatform& m) {
         m.attributes[language] = {0x20};
         m.errors["open-for-writing " + language] = {32};
       },
       false,
       {kProbeMissing, probeOk, "attributes " + language + ": 0x20",
        "open-for-writing " + language + ": error 32"}},
      {"LanguageFileReadOnly",
       [&](FakePlatform& m) { m.attributes[language] = {0x21}; }, false,
       {kProbeMissing, probeOk, "attributes " + language + ": 0x21"}},
      {"LanguageFileAFolder",
       [&](FakePlatform& m) { m.attributes[language] = {0x10}; }, false,
       {kProbeMissing, probeOk, "attributes " + language + ": 0x10"}},
      // Another answer to the new file: the second question decides.
      {"NewFileOtherAnswer",
       [&](FakePlatform& m) {
         m.errors["probe " + kProbe] = {206};
         m.attributes[language] = {0x20};
         m.errors["open-for-writing " + language] = {5};
       },
       true,
       {kProbeMissing, "probe " + kProbe + ": error 206",
        "attributes " + language + ": 0x20",
        "open-for-writing " + language + ": error 5"}},
      // The probe's own leftover, empty, of one name where it stands, goes
      // first, judged and removed through one handle.
      {"LeftoverRemoved",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x20, platform::kInvalidFileAttributes};
         m.sizes[kProbe] = {0};
         m.errors["probe " + kProbe] = {5};
       },
       true,
       Join({ProbeJudged(0x20, 0),
             {"delete-handle 0x7000: ok",
              "close 0x7000", "attributes " + kProbe + ": error 2",
              kProbeDenied}})},
      // A leftover that cannot be removed, holds bytes, is one of the pack's
      // own names, no file, a link or a file of two names: unknown.
      {"LeftoverStays",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x20};
         m.sizes[kProbe] = {0};
         m.errors["probe " + kProbe] = {5};
       },
       false,
       Join({ProbeJudged(0x20, 0),
             {"delete-handle 0x7000: ok",
              "close 0x7000", "attributes " + kProbe + ": 0x20"}})},
      {"LeftoverHoldsBytes",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x20};
         m.sizes[kProbe] = {1};
         m.errors["probe " + kProbe] = {5};
       },
       false,
       Join({ProbeJudged(0x20, 1),
             {"close 0x7000"}})},
      {"LeftoverIsAPackName",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x20};
         m.sizes[kProbe] = {0};
         m.errors["probe " + kProbe] = {5};
         RememberPackNames({"lngprobe.tmp"});
       },
       false,
       {"attributes " + kProbe + ": 0x20"}},
      {"LeftoverAFolder",
       [](FakePlatform& m) { m.attributes[kProbe] = {0x10}; }, false,
       Join({ProbeJudged(0x10, 1000), {"close 0x7000"}})},
      {"LeftoverALink",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x420};
         m.sizes[kProbe] = {0};
         m.errors["probe " + kProbe] = {5};
       },
       false, Join({ProbeJudged(0x420, 0), {"close 0x7000"}})},
      {"LeftoverOfTwoNames",
       [](FakePlatform& m) {
         m.attributes[kProbe] = {0x20};
         m.sizes[kProbe] = {0};
         m.finals[kProbe].links = 2;
         m.errors["probe " + kProbe] = {5};
       },
       false,
       Join({ProbeJudged(0x20, 0, 2), {"close 0x7000"}})},
      // A refused look finds something there: judged as any leftover.
      {"LeftoverUnknown",
       [](FakePlatform& m) { m.errors["attributes " + kProbe] = {5}; }, false,
       {"attributes " + kProbe + ": error 5",
        "open-itself " + kProbe + ": 0x7000",
        "query C:\\Programs\\App\\: 0x3000", "final-path 0x3000 781: 19",
        "close 0x3000", "final-path 0x7000 781: 32",
        "facts 0x7000: 0x20 1 1000", "close 0x7000"}},
  };
  for (const ProbeCase& c : kProbes) {
    SCOPED_TRACE(c.name);
    Restart();
    ProgramExePath = kExe;
    c.arrange(os);
    EXPECT_EQ(ProgramDirNeedsAdministrator(), c.needs);
    EXPECT_EQ(CallsWithout(os, "full-path"), c.calls);
    ForgetPackNames();
  }
  // No longer than the language file's name: it fits wherever that does.
  EXPECT_EQ(kProbe.size(), language.size());
}

} // namespace

namespace {

// With raised rights, a destination with a second name is replaced the safe
// way but never written in place, where that would change the other name's
// file too; one with a single name is, as in any run, from the checked
// temporary, which goes afterwards through its handle.
TEST_F(FakeTest, ElevatedRunWritesNoHardLinkInPlace) {
  const std::string destination = "C:\\Programs\\App\\QUILLFEN.LNG";
  const std::string source = std::string(kInstallerDir) + "QUILLFEN.LNG";
  for (std::uint32_t links : {1u, 2u}) {
    SCOPED_TRACE(links);
    Restart();
    Arrange(os);
    Register(os);
    os.commandLine += " " + kMarker;
    os.attributes[destination] = {fake::kFileAttributeArchive};
    os.finals[destination].links = links;
    // A running Quillfen holds it: the rename is refused for good.
    os.errors["rename 0x5000 \\\\?\\" + destination + " replace"] = {
        platform::kErrorAccessDenied};
    const std::vector<unsigned char> old = os.Bytes(destination);
    EXPECT_EQ(InstallerMain(), links == 1 ? 0 : 4);
    EXPECT_EQ(os.CallsOf("open-to-write").size(), links == 1 ? 1u : 0u);
    EXPECT_TRUE(os.Bytes(destination) ==
                (links == 1 ? os.Bytes(source) : old));
    EXPECT_EQ(os.CallsOf("delete-handle"),
              Calls{"delete-handle 0x5000: ok"});
    EXPECT_EQ(os.CallsOf("copy"), Calls{});
    EXPECT_EQ(Temporaries(os), Calls{});
    EXPECT_EQ(os.OpenHandles(), Calls{});
  }
}

} // namespace

namespace {

// The raised run places files only in the folder the prompt was for: the
// folder the first run passes after its token must be the folder of "EXE
// Path" as this run reads it, compared as Windows compares names. A token
// with no folder, or another folder (the value changed since the probe),
// places nothing: each file's notice, exit 4, told through the channel.
TEST_F(FakeTest, ElevatedRunPlacesOnlyInThePromptedFolder) {
  struct Prompted {
    const char* name;
    std::string passed;     // after the token, before the names
    std::string exePath;    // as registered
    int exitCode;
  };
  const Prompted kPrompted[] = {
      {"Same", " \"C:\\Programs\\App\\\"", kExe, 0},
      {"OtherCase", " \"c:\\PROGRAMS\\app\\\"", kExe, 0},
      {"Different", " \"C:\\Programs\\Other\\\"", kExe, 4},
      {"ValueChangedSinceTheProbe", " \"C:\\Programs\\App\\\"",
       "D:\\Elsewhere\\app.exe", 4},
      {"NoTrailingDelimiter", " \"C:\\Programs\\App\"", kExe, 4},
      // The names follow at once: the first is taken for the folder.
      {"TokenWithoutFolder", "", kExe, 4},
  };
  for (const Prompted& p : kPrompted) {
    SCOPED_TRACE(p.name);
    Restart();
    Arrange(os);
    os.attributes[p.exePath] = {fake::kFileAttributeArchive};
    Register(os, p.exePath);
    os.sharedWords[kChannel] = 0; // made by the run that started this one
    os.commandLine += " " + kMarker + "?" + kToken + p.passed + " a.txt";
    bool placed = p.exitCode == 0;

    EXPECT_EQ(InstallerMain(), p.exitCode);
    EXPECT_EQ(os.sharedWords[kChannel],
              0x514C0000u + static_cast<std::uint32_t>(p.exitCode));
    if (placed) {
      EXPECT_TRUE(BoxesAre(os, {kInstalledBox}));
      EXPECT_EQ(os.CallsOf("rename").size(), 2u);
      continue;
    }
    std::vector<Box> notices;
    if (!p.passed.empty())
      notices.push_back({FileFailed("A.TXT"), kError});
    notices.push_back({kLanguageFailed, kError});
    EXPECT_TRUE(BoxesAre(os, notices));
    // Not a file opened, made or copied anywhere.
    for (const char* kind :
         {"hold", "create-new", "open-to-write", "open-itself", "copy"})
      EXPECT_EQ(os.CallsOf(kind), Calls{}) << kind;
  }
}

// The program folder's value that cannot be found places nothing either:
// the program is not installed as far as this run can tell.
TEST_F(FakeTest, ElevatedRunForAProgramGoneSince) {
  Arrange(os);
  Register(os);
  os.attributes.erase(kExe);
  os.sharedWords[kChannel] = 0;
  os.commandLine +=
      " " + kMarker + "?" + kToken + " \"C:\\Programs\\App\\\" a.txt";
  EXPECT_EQ(InstallerMain(), 2);
  EXPECT_TRUE(BoxesAre(os, {{kNotInstalled, kError}}));
  EXPECT_EQ(os.CallsOf("hold"), Calls{});
  EXPECT_EQ(os.sharedWords[kChannel], 0x514C0002u);
}

} // namespace
