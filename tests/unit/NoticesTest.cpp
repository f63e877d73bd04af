#include "installer/Notices.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace world;

TEST_F(FakeTest, NoticeBoxesByKind) {
  ShowNotice("one\rtwo", NoticeKind::Error);
  ShowNotice("three", NoticeKind::Information);
  ShowNotInstalled();
  EXPECT_TRUE(BoxesAre(os, {{"one\rtwo", 0x10},
                            {"three", 0x40},
                            {kNotInstalled, 0x10}}));
}

TEST_F(FakeTest, FileFailedText) {
  const struct {
    bool shiftJis;
    std::string argument;
    std::string shown;
  } cases[] = {
      {false, "a.txt", "A.TXT"},
      {false, "Read Me.txt", "READ ME.TXT"},
      {false, "sub\\Data-1_v2.bin", "SUB\\DATA-1_V2.BIN"},
      {false, "", ""},
      // Only a-z change: bytes above 127 stay, UTF-8 ones among them.
      {false, "caf\xE9 \xE0\xFC\xFF.txt", "CAF\xE9 \xE0\xFC\xFF.TXT"},
      {false, "caf\xC3\xA9.txt", "CAF\xC3\xA9.TXT"},
      {false, "`az{@AZ[", "`AZ{@AZ["},
      // Without double-byte characters 0x61 is "a" wherever it stands...
      {false, "\x82\x61", "\x82\x41"},
      // ...and with them it is the second byte of "\x82\x61" (a full-width
      // "a"), and of "\x83\x63" ("tsu"), which stay as they are.
      {true, "\x82\x61", "\x82\x61"},
      {true, "\x83\x63\x95\x5C.txt", "\x83\x63\x95\x5C.TXT"},
      {true, "a\x83\x63" "b\x83", "A\x83\x63" "B\x83"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    Restart();
    if (c.shiftJis)
      os.UseShiftJis();
    EXPECT_EQ(FileFailedText(c.argument), FileFailed(c.shown));
  }
}

} // namespace
