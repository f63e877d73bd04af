#include "installer/Notices.h"
#include "platform/UpperCase.h"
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

// The texts the run passes to ShowNotice, byte for byte: lone carriage
// returns, no line feed, no closing full stop.
TEST(NoticeTexts, Fixed) {
  EXPECT_EQ(kNoticeCaption, std::string("Quillfen Language Installer"));
  EXPECT_EQ(kNotInstalledText, kNotInstalled);
  EXPECT_EQ(kLanguageFileInstalledText, kInstalled);
  EXPECT_EQ(kLanguageFileFailedText, kLanguageFailed);
  for (const std::string& text :
       {kNotInstalled, kInstalled, kLanguageFailed, FileFailedText("x")}) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.back(), '.');
  }
}

TEST(NoticeTexts, FileFailed) {
  const struct {
    std::string argument;
    std::string shown;
  } cases[] = {
      {"a.txt", "A.TXT"},
      {"Read Me.txt", "READ ME.TXT"},
      {"sub\\Data-1_v2.bin", "SUB\\DATA-1_V2.BIN"},
      {"", ""},
      // Only a-z change, byte by byte: bytes above 127 stay, and a second
      // byte of a double-byte character that is a-z changes like any other.
      {"caf\xE9 \xE0\xFC\xFF.txt", "CAF\xE9 \xE0\xFC\xFF.TXT"},
      {"\x82\x61", "\x82\x41"},
      {"`az{@AZ[", "`AZ{@AZ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(FileFailedText(c.argument), FileFailed(c.shown));
  }
}

TEST(UpperCase, AsciiLettersOnly) {
  std::string all;
  std::string expected;
  for (int b = 1; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    expected.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
  }
  EXPECT_EQ(platform::AsciiUpperCase(all), expected);
  EXPECT_EQ(platform::AsciiUpperCase(std::string("a\0b", 3)),
            std::string("A\0B", 3));
}

} // namespace
