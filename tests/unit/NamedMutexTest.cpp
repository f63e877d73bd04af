// One run at a time: the run waits for the session's mutex before it reads
// the registry, and lets the next run in once it is over.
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

const std::string kName = "Local\\QuillfenLanguageInstaller";
const std::string kCreated = "mutex-create " + kName + ": 0x7c";
const std::string kOpenKey = "open-key Software\\Omvek\\Quillfen 0x20019: 0";
const std::string kRelease = "release 0x7c";
const std::string kClose = "close 0x7c";

struct MutexCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  Calls before; // the calls before the registry is opened
  Calls after;  // the calls after the last box
};

std::ostream& operator<<(std::ostream& out, const MutexCase& c) {
  return out << c.name;
}

const std::string kPolledFree = "poll 0x7c: 0x0";
const std::string kPolledBusy = "poll 0x7c: 0x102";
const std::string kRaised = "raise-dialog Quillfen Language Installer: none";

void Busy(FakePlatform& os) { os.pollAnswer = platform::kWaitTimeout; }

const MutexCase kCases[] = {
    // Nobody else: ours at once, no wait.
    {"Free", [](FakePlatform&) {}, {kCreated, kPolledFree}, {kRelease, kClose}},
    // Another run holds it: its box is brought to the front, then waited for.
    {"Waited", Busy, {kCreated, kPolledBusy, kRaised, "wait 0x7c: 0x0"},
     {kRelease, kClose}},
    {"WaitedForAFoundBox",
     [](FakePlatform& os) {
       Busy(os);
       os.dialogFound = true;
     },
     {kCreated, kPolledBusy,
      "raise-dialog Quillfen Language Installer: found", "wait 0x7c: 0x0"},
     {kRelease, kClose}},
    // Its last holder ended without releasing it: free, and ours.
    {"Abandoned", [](FakePlatform& os) { os.pollAnswer = 0x80; },
     {kCreated, "poll 0x7c: 0x80"}, {kRelease, kClose}},
    {"AbandonedWhileWaited",
     [](FakePlatform& os) {
       Busy(os);
       os.waitAnswer = 0x80;
     },
     {kCreated, kPolledBusy, kRaised, "wait 0x7c: 0x80"}, {kRelease, kClose}},
    // Not ours: nothing to release.
    {"WaitFailed",
     [](FakePlatform& os) {
       Busy(os);
       os.waitAnswer = 0xFFFFFFFFu;
     },
     {kCreated, kPolledBusy, kRaised, "wait 0x7c: 0xffffffff"}, {kClose}},
    // The look itself failed: no box to raise, the wait tells.
    {"PollFailed",
     [](FakePlatform& os) { os.pollAnswer = 0xFFFFFFFFu; },
     {kCreated, "poll 0x7c: 0xffffffff", "wait 0x7c: 0x0"}, {kRelease, kClose}},
    // Made by a run started as administrator: opened to wait for it.
    {"MadeByAdministrator",
     [](FakePlatform& os) {
       os.mutexCreateError = 5;
       Busy(os);
     },
     {"mutex-create " + kName + ": error 5", "mutex-open " + kName + ": 0x7c",
      kPolledBusy, kRaised, "wait 0x7c: 0x0"},
     {kRelease, kClose}},
    // Neither made nor opened: the run goes on without it.
    {"NotOpenable",
     [](FakePlatform& os) {
       os.mutexCreateError = 5;
       os.mutexOpens = false;
     },
     {"mutex-create " + kName + ": error 5", "mutex-open " + kName + ": failed"},
     {}},
    {"OtherError", [](FakePlatform& os) { os.mutexCreateError = 1450; },
     {"mutex-create " + kName + ": error 1450"}, {}},
};

class OneRun : public FakeTest,
               public ::testing::WithParamInterface<MutexCase> {};

TEST_P(OneRun, WaitedForBeforeTheRegistry) {
  const MutexCase& c = GetParam();
  Arrange(os);
  Register(os);
  c.arrange(os);

  EXPECT_EQ(InstallerMain(), 0);

  // From the mutex on: the own executable is held before it (ElevationTest).
  const Calls& calls = os.Calls();
  auto mutex = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.compare(0, 6, "mutex-") == 0;
  });
  Calls before(mutex, std::find(calls.begin(), calls.end(), kOpenKey));
  EXPECT_EQ(before, c.before);
  ASSERT_EQ(os.Boxes().size(), 1u);
  Calls after(calls.begin() +
                  static_cast<std::ptrdiff_t>(os.Boxes()[0].callsBefore),
              calls.end());
  EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(Mutex, OneRun, ::testing::ValuesIn(kCases),
                         CaseName());

// Not installed, or an unreadable value: the mutex is let go all the same,
// before the error report waits for the user.
TEST_F(FakeTest, MutexLetGoOnEveryWayOut) {
  Arrange(os);
  EXPECT_EQ(InstallerMain(), 2);
  EXPECT_EQ(os.CallsOf("release"), Calls{kRelease});
  EXPECT_EQ(os.CallsOf("close"), (Calls{"close 0x5c", kClose}));

  Restart();
  Arrange(os);
  os.SetValue(kKey, kValue, fake::kRegDword, fake::RawBytes("\x01\x02\x03\x04"));
  EXPECT_EQ(InstallerMain(), 1);
  ASSERT_EQ(os.Boxes().size(), 1u);
  Calls beforeReport(os.Calls().begin(),
                     os.Calls().begin() + static_cast<std::ptrdiff_t>(
                                              os.Boxes()[0].callsBefore));
  auto release = std::find(beforeReport.begin(), beforeReport.end(), kRelease);
  ASSERT_NE(release, beforeReport.end());
  EXPECT_EQ(*(release + 1), kClose);
}

} // namespace
