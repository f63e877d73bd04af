#include "platform/CommandLine.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string line;
  Args arguments;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
  return out << c.name;
}

const SplitCase kSplits[] = {
    {"EmptyLine", "", {}},
    {"OnlySeparators", " \t ", {}},
    {"ProgramOnly", "langinst.exe", {}},
    {"TwoArguments", "langinst.exe a.txt b.txt", {"a.txt", "b.txt"}},
    {"RunsOfSeparators", "  langinst.exe   a.txt \t  b.txt   ",
     {"a.txt", "b.txt"}},
    {"EveryControlByteSeparates",
     "p a\x01" "b\x08" "c\td\ne\rf\x1F" "g\x20h",
     {"a", "b", "c", "d", "e", "f", "g", "h"}},
    {"DelAndHighBytesOrdinary", "p a\x7F" "b \x80\xA0\xFF",
     {"a\x7F" "b", "\x80\xA0\xFF"}},
    {"QuotedBlank", "p \"Read Me.txt\"", {"Read Me.txt"}},
    {"QuotesInsideWord", "p a\"b c\"d", {"ab cd"}},
    {"QuoteAtWordEnd", "p abc\" def\"", {"abc def"}},
    {"QuoteLeftOpen", "p \"open  \t quote", {"open  \t quote"}},
    {"QuoteLeftOpenAfterWord", "p x \"y", {"x", "y"}},
    {"LoneQuotesDropped", "p \"\" x \"\"", {"x"}},
    {"OnlyLoneQuotes", "p \"\"\"\" \"\"", {}},
    {"QuotePairsJoin", "p \"a\"\"b\"", {"ab"}},
    {"BackslashOrdinary", "p C:\\dir\\ \"x\\\"y\"", {"C:\\dir\\", "x\\y"}},
    {"BackslashBeforeQuoteNoEscape", "p a\\\"b c", {"a\\b c"}},
    {"ProgramQuotedWithBlanks",
     "\"C:\\My Files\\lang inst.exe\" extra.dat", {"extra.dat"}},
    {"ProgramQuotedInMiddle", "C:\\My\" \"Files\\x.exe a", {"a"}},
    {"ProgramNameOnlyQuotes", "\"\" a", {"a"}},
    {"LongArgument", "p " + std::string(300, 'x'), {std::string(300, 'x')}},
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Arguments) {
  EXPECT_EQ(platform::SplitArguments(GetParam().line), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Split, ::testing::ValuesIn(kSplits), world::CaseName());

// The words a run hands to the one it starts with raised rights come back
// whole: blanks, tabs, backslashes before a quote or at a word's end, bytes
// above 127, separators of every kind inside a word.
TEST(CommandLine, JoinedWordsSplitBack) {
  const Args kLists[] = {
      {},
      {"a.txt"},
      {"Read Me.txt", "b.txt"},
      {"tab\there", "two\tthree"},
      {"ends in backslash\\", "sub\\dir\\", "\\\\server\\share\\x"},
      {"back\\ slash", "a\\", "\\"},
      {"caf\xC3\xA9 na\xC3\xAFve.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"\x95\x5C.txt", "\x81 \x82"},
      {"ctl\x01" "a\x1F" "b\rc\nd", " leading", "trailing "},
      {"/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70", "x"},
      // The folder the prompt is for, passed first.
      {"C:\\Program Files (x86)\\Quillfen\\", "Read Me.txt"},
      {std::string(2000, 'w'), "y"},
  };
  for (const Args& words : kLists) {
    std::string line = "\"C:\\Program Files\\langinst.exe\" " +
                       platform::JoinArguments(words);
    EXPECT_EQ(platform::SplitArguments(line), words) << line;
  }
  // The split drops empty words; so does the join.
  EXPECT_EQ(platform::JoinArguments({"", "a", ""}), "\"a\"");
}

// The process's arguments come from the platform's raw line.
using world::FakeTest;

TEST_F(FakeTest, ArgumentsFromRawCommandLine) {
  os.commandLine = "\"D:\\Pack\\langinst.exe\" one \"two three\"";
  EXPECT_EQ(platform::Arguments(),
            (std::vector<std::string>{"one", "two three"}));
}

} // namespace
