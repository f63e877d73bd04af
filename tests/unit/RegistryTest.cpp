#include "platform/Registry.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace world;
using fake::FakePlatform;

struct ReadCase {
  const char* name;
  std::uint32_t type;
  std::string data;
  std::optional<std::string> text; // nullopt: throws
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.name;
}

std::string Bytes(const char* s, std::size_t n) { return std::string(s, n); }

const ReadCase kReads[] = {
    {"Terminated", platform::kRegSz, Bytes("C:\\a.exe\0", 9), "C:\\a.exe"},
    {"NoTerminator", platform::kRegSz, "C:\\a.exe", "C:\\a.exe"},
    {"EmbeddedNul", platform::kRegSz, Bytes("C:\\a.exe\0junk\0", 14),
     "C:\\a.exe"},
    {"OnlyNul", platform::kRegSz, Bytes("\0", 1), ""},
    {"ZeroLength", platform::kRegSz, "", ""},
    {"ZeroLengthDword", fake::kRegDword, "", ""},
    {"ZeroLengthBinary", fake::kRegBinary, "", ""},
    {"ZeroLengthExpandSz", platform::kRegExpandSz, "", ""},
    {"ZeroLengthMultiSz", fake::kRegMultiSz, "", ""},
    {"ZeroLengthNone", 0, "", ""},
    {"ExpandSzKeptUnexpanded", platform::kRegExpandSz,
     Bytes("%APPDIR%\\a.exe\0", 15), "%APPDIR%\\a.exe"},
    {"HighBytes", platform::kRegSz, Bytes("C:\\\x95\x5C\xE9.exe\0", 10),
     "C:\\\x95\x5C\xE9.exe"},
    {"Huge", platform::kRegSz, std::string(100000, 'x'),
     std::string(100000, 'x')},
    {"Dword", fake::kRegDword, Bytes("\x2A\0\0\0", 4), std::nullopt},
    {"Binary", fake::kRegBinary, "C:\\a.exe", std::nullopt},
    {"MultiSz", fake::kRegMultiSz, Bytes("C:\\a.exe\0\0", 10),
     std::nullopt},
    {"QwordType", 11, Bytes("\1\0\0\0\0\0\0\0", 8), std::nullopt},
    {"NoneType", 0, "x", std::nullopt},
};

// The value reads as text, or, where there is none, raises error.
void ExpectRead(platform::TRegistry& registry,
                const std::optional<std::string>& text,
                const std::string& error) {
  if (text) {
    EXPECT_EQ(registry.ReadString(kValue), *text);
    return;
  }
  try {
    registry.ReadString(kValue);
    ADD_FAILURE() << "no exception";
  } catch (const platform::ERegistryException& e) {
    EXPECT_EQ(e.Message(), error);
    EXPECT_NE(e.RaiseAddress(), 0u);
  }
}

class Read : public FakeTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Read, AsString) {
  const ReadCase& c = GetParam();
  os.SetValue(kKey, kValue, c.type, fake::RawBytes(c.data));
  platform::TRegistry registry(platform::kKeyRead);
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  ASSERT_TRUE(registry.ValueExists(kValue));
  ExpectRead(registry, c.text, "Invalid data type for 'EXE Path'");
  // The data query is given exactly the size the size query reported.
  for (const fake::QueryCall& query : os.Queries()) {
    if (query.withData) {
      EXPECT_EQ(query.bufferSize, c.data.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Read, ::testing::ValuesIn(kReads), CaseName());

// What the store does between the size query and the data query.
struct ChangeCase {
  const char* name;
  std::function<void(FakePlatform&)> change;
  std::optional<std::string> text;
  std::string error;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) {
  return out << c.name;
}

const ChangeCase kChanges[] = {
    // Refused as more data, then read whole at the size asked for again.
    {"Grown",
     [](FakePlatform& os) {
       os.SetString(kKey, kValue, "C:\\Programs\\longer.exe");
     },
     "C:\\Programs\\longer.exe", ""},
    // Still more data at the second read, grown four times: given up.
    {"GrowsBeforeEveryRead",
     [](FakePlatform& os) {
       // Four times longer each time: more than the retry makes room for.
       std::size_t length = std::size_t{100} << (2 * os.Queries().size());
       os.SetString(kKey, kValue, "C:\\" + std::string(length, 'a'));
     },
     std::nullopt, "Failed to get data for 'EXE Path'"},
    {"Deleted", [](FakePlatform& os) { os.DeleteValue(kKey, kValue); },
     std::nullopt, "Failed to get data for 'EXE Path'"},
    // Read at the size the data query reports, not the size asked for: the
    // rest of the buffer is not the value's.
    {"ShrunkNoTerminator",
     [](FakePlatform& os) {
       os.SetValue(kKey, kValue, platform::kRegSz, fake::RawBytes("C:\\b.exe"));
     },
     "C:\\b.exe", ""},
    {"ShrunkToNothing",
     [](FakePlatform& os) {
       os.SetValue(kKey, kValue, platform::kRegSz, fake::RawBytes(""));
     },
     "", ""},
    {"TurnedDword",
     [](FakePlatform& os) {
       os.SetValue(kKey, kValue, fake::kRegDword,
                   fake::RawBytes(std::string("\1\0\0\0", 4)));
     },
     std::nullopt, "Invalid data type for 'EXE Path'"},
};

class Change : public FakeTest,
               public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Change, BetweenQueries) {
  const ChangeCase& c = GetParam();
  os.SetString(kKey, kValue, "C:\\Programs\\a.exe");
  os.beforeDataQuery = c.change;
  platform::TRegistry registry(platform::kKeyRead);
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  ExpectRead(registry, c.text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Change, ::testing::ValuesIn(kChanges), CaseName());

// Sizes that fall short of the data, as Windows may answer for a string read
// as UTF-8 where it counts the stored UTF-16 form: at most two reads are
// made, and the second, with room for 3 bytes a UTF-16 unit of the larger
// size reported and the NUL, gets the whole value.
struct ShortCase {
  const char* name;
  std::optional<std::uint32_t> sizeQuery;   // what the size query answers
  std::optional<std::uint32_t> refusedRead; // what the refused read answers
  std::vector<std::uint32_t> buffers;       // the reads' buffer sizes
};

std::ostream& operator<<(std::ostream& out, const ShortCase& c) {
  return out << c.name;
}

// 20 Japanese characters: 69 bytes and the NUL in UTF-8, 60 bytes in UTF-16.
const std::string kJapanesePath = [] {
  std::string path = "C:\\";
  for (int i = 0; i < 20; ++i)
    path += "\xE6\x97\xA5";
  return path + "\\a.exe";
}();
constexpr std::uint32_t kUtf8Size = 70;
constexpr std::uint32_t kUtf16Size = 60;

const ShortCase kShorts[] = {
    {"Right", std::nullopt, std::nullopt, {kUtf8Size}},
    // The refused read tells the whole size.
    {"SizeQueryShortByOne", kUtf8Size - 1, std::nullopt,
     {kUtf8Size - 1, 3 * 35 + 1}},
    {"SizeQueryOneByte", 1, std::nullopt, {1, 3 * 35 + 1}},
    {"SizeQueryUtf16", kUtf16Size, std::nullopt, {kUtf16Size, 3 * 35 + 1}},
    // Both tell the UTF-16 size: 30 units take at most 90 bytes and the NUL.
    {"BothUtf16", kUtf16Size, kUtf16Size, {kUtf16Size, 3 * 30 + 1}},
    // An odd size is rounded up to whole units.
    {"BothOdd", 47, 47, {47, 3 * 24 + 1}},
};

class ShortSize : public FakeTest,
                  public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortSize, WholeValueRead) {
  const ShortCase& c = GetParam();
  ASSERT_EQ(kJapanesePath.size() + 1, kUtf8Size);
  os.SetString(kKey, kValue, kJapanesePath);
  os.reportedSize = c.sizeQuery;
  os.moreDataSize = c.refusedRead;
  {
    platform::TRegistry registry(platform::kKeyRead);
    ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
    EXPECT_EQ(registry.ReadString(kValue), kJapanesePath);
  }
  std::vector<std::uint32_t> buffers;
  for (const fake::QueryCall& query : os.Queries())
    if (query.withData)
      buffers.push_back(query.bufferSize);
  EXPECT_EQ(buffers, c.buffers);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ShortSize, ::testing::ValuesIn(kShorts), CaseName());

// Still short on the second read (a size more than three times short): the
// read fails as before, with no third try.
TEST_F(FakeTest, StillShortAfterRetryFails) {
  os.SetString(kKey, kValue, kJapanesePath);
  os.reportedSize = 10;
  os.moreDataSize = 10;
  platform::TRegistry registry(platform::kKeyRead);
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  EXPECT_THROW(registry.ReadString(kValue), platform::ERegistryException);
  std::size_t reads = 0;
  for (const fake::QueryCall& query : os.Queries())
    reads += query.withData ? 1 : 0;
  EXPECT_EQ(reads, 2u);
}

TEST_F(FakeTest, ValueExistsWhateverTypeAndSize) {
  os.SetValue(kKey, "Empty", fake::kRegDword, {});
  os.SetValue(kKey, "Blob", fake::kRegBinary, {1, 2, 3});
  platform::TRegistry registry(platform::kKeyRead);
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  EXPECT_TRUE(registry.ValueExists("Empty"));
  EXPECT_TRUE(registry.ValueExists("Blob"));
  EXPECT_FALSE(registry.ValueExists(kValue));
  // Existence asks for type and size only.
  for (const fake::QueryCall& query : os.Queries())
    EXPECT_FALSE(query.withData);
}

TEST_F(FakeTest, OpenKeyHandsSubkeyAndAccess) {
  os.AddKey(kKey);
  {
    platform::TRegistry registry(platform::kKeyRead);
    ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
    ASSERT_EQ(os.Opens().size(), 1u);
    EXPECT_EQ(os.Opens()[0].parent, platform::kCurrentUser);
    EXPECT_EQ(os.Opens()[0].subkey, "Software\\Omvek\\Quillfen");
    EXPECT_EQ(os.Opens()[0].access, platform::kKeyRead);
    EXPECT_EQ(os.OpenKeyCount(), 1);
  }
  // Freeing the reader closes the key, once.
  EXPECT_EQ(os.OpenKeyCount(), 0);
  EXPECT_EQ(os.Closes(), 1);
  EXPECT_EQ(os.BadCloses(), 0);
}

// A key that cannot be opened leaves nothing to close.
TEST_F(FakeTest, MissingKeyNotOpened) {
  {
    platform::TRegistry registry(platform::kKeyRead);
    EXPECT_FALSE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  }
  EXPECT_EQ(os.Closes() + os.BadCloses(), 0);
}

TEST_F(FakeTest, ReopeningClosesThePreviousKey) {
  os.AddKey(kKey);
  os.SetString("Software\\Omvek\\Other", "x", "y");
  platform::TRegistry registry(platform::kKeyRead);
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
  ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Other"));
  EXPECT_EQ(os.OpenKeyCount(), 1);
  EXPECT_EQ(os.Closes(), 1);
  EXPECT_EQ(registry.ReadString("x"), "y");
}

} // namespace
