/*
 * Checks error reporting in three layers: the wording built from an offset and a message, the box
 * shown for an unhandled error, and the run wrapper that turns a raised error into that box and an
 * exit code. The tables pair inputs with the full expected text, CRLF line ends included. The
 * fixture tests set up the fake os, call the platform function and then read back the boxes the
 * fake recorded.
 */
#include "installer/ProgramExePath.h"
#include "platform/ErrorReport.h"
#include "platform/Startup.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace world;

// The offset in eight upper-case hex digits, leading zeros kept; a full stop
// after the message unless it has one.
TEST(ErrorReport, Text) {
  const struct {
    std::uint32_t offset;
    const char* message;
    const char* text;
  } cases[] = {
      {0x1A2B, "Invalid data type for 'EXE Path'",
       "Exception ERegistryException in module langinst.exe at 00001A2B.\r\n"
       "Invalid data type for 'EXE Path'.\r\n"},
      {0xABCDEF, "Already stopped.",
       "Exception ERegistryException in module langinst.exe at 00ABCDEF.\r\n"
       "Already stopped.\r\n"},
      {0, "",
       "Exception ERegistryException in module langinst.exe at 00000000.\r\n"
       ".\r\n"},
      {0x80000000u, "x",
       "Exception ERegistryException in module langinst.exe at 80000000.\r\n"
       "x.\r\n"},
      {0xFFFFFFFFu, "x",
       "Exception ERegistryException in module langinst.exe at FFFFFFFF.\r\n"
       "x.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::ErrorReportText("ERegistryException", "langinst.exe",
                                        c.offset, c.message),
              c.text);
  }
}

// The module's name without its folder, and the offset from the module's
// load address.
TEST_F(FakeTest, ReportBox) {
  const struct {
    const char* module;
    std::uintptr_t base;
    // An absolute address; the report prints its distance from base, so 0x00401A2B - 0x00400000
    // gives 00001A2B, and an error raised at the base itself gives 00000000.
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
    // Boxes pile up in the fake, and each row expects exactly one, so every row needs a fresh
    // start before its module is set.
    Restart();
    os.moduleFileName = c.module;
    os.moduleBase = c.base;
    platform::ReportUnhandledError(platform::ERegistryException(
        "Failed to get data for 'EXE Path'", c.raisedAt));
    // ASSERT rather than EXPECT, because the lines below index the first box and must not run when
    // there is none.
    ASSERT_EQ(os.Boxes().size(), 1u);
    EXPECT_EQ(os.Boxes()[0].caption, "Application Error");
    EXPECT_EQ(os.Boxes()[0].style, 0x2010u);
    EXPECT_EQ(os.Boxes()[0].text, c.text);
  }
}

// Finalize takes no arguments and returns nothing, so this flag is how a test sees that it ran.
bool finalized = false;
void Finalize() { finalized = true; }
int Fine() { return 3; }
int Raise() {
  // The expected box shows 00000010 for this address, so the test relies on the fixture's module
  // base being 0x00400000.
  throw platform::ERegistryException("Invalid data type for 'EXE Path'",
                                     0x00400010u);
}

// The body's own exit code passes through; a raised error gives 1.
TEST_F(FakeTest, RunProgramExitCodes) {
  finalized = false;
  EXPECT_EQ(platform::RunProgram(Fine, Finalize), 3);
  EXPECT_TRUE(finalized);
  EXPECT_TRUE(os.Boxes().empty());

  // Still true from the run above; without the reset the check after the raising body would prove
  // nothing.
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
