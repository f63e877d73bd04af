#include "installer/ProgramExePath.h"
#include "platform/ErrorReport.h"
#include "platform/Startup.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace world;

TEST(ErrorReport, Hex8) {
  const struct {
    std::uint32_t value;
    const char* hex;
  } cases[] = {
      {0, "00000000"},
      {0x1A2B, "00001A2B"},
      {0xABCDEF, "00ABCDEF"},
      {0x80000000u, "80000000"},
      {0xFFFFFFFFu, "FFFFFFFF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::Hex8(c.value), c.hex);
}

TEST(ErrorReport, Text) {
  const struct {
    const char* message;
    const char* text;
  } cases[] = {
      {"Invalid data type for 'EXE Path'",
       "Exception ERegistryException in module langinst.exe at 00001A2B.\r\n"
       "Invalid data type for 'EXE Path'.\r\n"},
      {"Already stopped.",
       "Exception ERegistryException in module langinst.exe at 00001A2B.\r\n"
       "Already stopped.\r\n"},
      {"",
       "Exception ERegistryException in module langinst.exe at 00001A2B.\r\n"
       ".\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(platform::ErrorReportText("ERegistryException", "langinst.exe",
                                        0x1A2B, c.message),
              c.text);
  }
}

// The module's name without its folder, and the offset from the module's
// load address.
TEST_F(FakeTest, ReportBox) {
  const struct {
    const char* module;
    std::uintptr_t base;
    std::uintptr_t raisedAt;
    const char* text;
  } cases[] = {
      {"D:\\Pack\\langinst.exe", 0x00400000u, 0x00401A2Bu,
       "Exception ERegistryException in module langinst.exe at 00001A2B.\r\n"
       "Failed to get data for 'EXE Path'.\r\n"},
      {"C:\\Some Dir\\Setup.EXE", 0x10000000u, 0x10000000u,
       "Exception ERegistryException in module Setup.EXE at 00000000.\r\n"
       "Failed to get data for 'EXE Path'.\r\n"},
      {"langinst.exe", 0x00400000u, 0x0040FFFFu,
       "Exception ERegistryException in module langinst.exe at 0000FFFF.\r\n"
       "Failed to get data for 'EXE Path'.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    fake::FakePlatform machine;
    platform::InstallPlatform(&machine);
    machine.moduleFileName = c.module;
    machine.moduleBase = c.base;
    platform::ReportUnhandledError(platform::ERegistryException(
        "Failed to get data for 'EXE Path'", c.raisedAt));
    ASSERT_EQ(machine.Boxes().size(), 1u);
    EXPECT_EQ(machine.Boxes()[0].caption, "Application Error");
    EXPECT_EQ(machine.Boxes()[0].style, 0x2010u);
    EXPECT_EQ(machine.Boxes()[0].text, c.text);
  }
  platform::InstallPlatform(&os);
}

bool finalized = false;
void Finalize() { finalized = true; }
int Fine() { return 3; }
int Raise() {
  throw platform::ERegistryException("Invalid data type for 'EXE Path'",
                                     0x00400010u);
}

// The body's own exit code passes through; a raised error gives 1.
TEST_F(FakeTest, RunProgramExitCodes) {
  finalized = false;
  EXPECT_EQ(platform::RunProgram(Fine, Finalize), 3);
  EXPECT_TRUE(finalized);
  EXPECT_TRUE(os.Boxes().empty());

  finalized = false;
  EXPECT_EQ(platform::RunProgram(Raise, Finalize), 1);
  EXPECT_TRUE(finalized);
  EXPECT_TRUE(BoxesAre(
      os,
      {{"Exception ERegistryException in module langinst.exe at 00000010.\r\n"
        "Invalid data type for 'EXE Path'.\r\n",
        kReportStyle}}));
}

} // namespace
