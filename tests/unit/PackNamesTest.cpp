// A pack may hold a file under another's temporary name. Whole runs: every
// named file installed, and none of them taken for another's leftover.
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

struct PackCase {
  const char* name;
  std::string arguments;
  std::map<std::string, std::string> fullPaths; // as GetFullPathNameA gives
  Calls copies; // from => to, in order
};

std::ostream& operator<<(std::ostream& out, const PackCase& c) {
  return out << c.name;
}

// Made only where nothing stands under the name.
std::string Copy(const std::string& name, const std::string& to) {
  return "copy " + std::string(kInstallerDir) + name + " > " + kProgramDir +
         to + " fail-if-exists: ok";
}
// By way of the temporary, or straight over the destination.
std::string Safe(const std::string& name) { return Copy(name, name + "~new"); }
std::string Direct(const std::string& name) { return Copy(name, name); }

const std::string kApp = kProgramDir;

const PackCase kPacks[] = {
    {"TemporaryNamedFirst", "a.dat~new a.dat", {},
     {Safe("a.dat~new"), Direct("a.dat"), Safe("QUILLFEN.LNG")}},
    {"TemporaryNamedAfter", "a.dat a.dat~new", {},
     {Direct("a.dat"), Safe("a.dat~new"), Safe("QUILLFEN.LNG")}},
    {"OtherCase", "A.DAT~NEW a.dat", {},
     {Safe("A.DAT~NEW"), Direct("a.dat"), Safe("QUILLFEN.LNG")}},
    {"OtherCaseLatin", "\xC3\x84.DAT~NEW \xC3\xA4.dat", {},
     {Safe("\xC3\x84.DAT~NEW"), Direct("\xC3\xA4.dat"), Safe("QUILLFEN.LNG")}},
    {"DotFolder", ".\\a.dat~new a.dat",
     {{kApp + ".\\a.dat~new", kApp + "a.dat~new"}},
     {Safe(".\\a.dat~new"), Direct("a.dat"), Safe("QUILLFEN.LNG")}},
    {"TrailingDot", "a.dat~new. a.dat",
     {{kApp + "a.dat~new.", kApp + "a.dat~new"}},
     {Safe("a.dat~new."), Direct("a.dat"), Safe("QUILLFEN.LNG")}},
    {"UpAndBack", "sub\\..\\a.dat~new a.dat",
     {{kApp + "sub\\..\\a.dat~new", kApp + "a.dat~new"}},
     {Safe("sub\\..\\a.dat~new"), Direct("a.dat"), Safe("QUILLFEN.LNG")}},
    {"LanguageFilesTemporary", "QUILLFEN.LNG~new", {},
     {Safe("QUILLFEN.LNG~new"), Direct("QUILLFEN.LNG")}},
    // Not this run's: a leftover as any.
    {"OtherTemporary", "b.dat~new a.dat", {},
     {Safe("b.dat~new"), Safe("a.dat"), Safe("QUILLFEN.LNG")}},
    {"LongerName", "a.dat~newer a.dat", {},
     {Safe("a.dat~newer"), Safe("a.dat"), Safe("QUILLFEN.LNG")}},
};

class Pack : public FakeTest,
             public ::testing::WithParamInterface<PackCase> {};

TEST_P(Pack, NoNamedFileTakenForALeftover) {
  const PackCase& c = GetParam();
  Arrange(os);
  Register(os);
  os.commandLine += " " + c.arguments;
  for (const auto& full : c.fullPaths)
    os.fullPaths[full.first] = full.second;

  EXPECT_EQ(InstallerMain(), 0);
  EXPECT_EQ(os.CallsOf("copy"), c.copies);
  // No file this run installs is looked at, emptied or deleted as a
  // temporary: only the temporaries of the safe way are.
  for (const std::string& call : os.Calls()) {
    if (call.compare(0, 7, "delete ") == 0 ||
        call.compare(0, 15, "set-attributes ") == 0)
      ADD_FAILURE() << call;
  }
  EXPECT_TRUE(BoxesAre(os, {{kInstalled, kInformation}}));
}

INSTANTIATE_TEST_SUITE_P(
    PackNames, Pack, ::testing::ValuesIn(kPacks), CaseName());

// Names outside ASCII are compared by Windows' ordinal rule, not by bytes.
TEST_F(FakeTest, PackNamesComparedAsWindowsDoes) {
  Arrange(os);
  Register(os);
  os.commandLine += " \xC3\x84.DAT~NEW \xC3\xA4.dat";
  InstallerMain();
  EXPECT_GT(os.wideComparisons, 0);

  // Where the code page makes no UTF-16 of a name, only the same bytes match.
  Restart();
  Arrange(os);
  Register(os);
  os.notWide.insert(kApp + "\xC3\x84.DAT~NEW");
  os.commandLine += " \xC3\x84.DAT~NEW \xC3\xA4.dat";
  InstallerMain();
  EXPECT_EQ(os.CallsOf("copy")[1], Safe("\xC3\xA4.dat"));
}

} // namespace
