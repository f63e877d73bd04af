#include "platform/Registry.h"
#include "tests/unit/World.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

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
    // Still more data at the second read: given up.
    {"GrowsBeforeEveryRead",
     [](FakePlatform& os) {
       std::size_t length = 100 + 10 * os.Queries().size();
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

// A size query that falls short of the data, as Windows may answer for a
// string read as UTF-8: the refused read's own answer gives the size, at
// most two reads are made, and the second gets the whole value.
TEST_F(FakeTest, SizeQueryShortOfTheData) {
  const std::string path = "C:\\Programme \xE6\x97\xA5\xE6\x9C\xAC\\app.exe";
  for (std::uint32_t reported : {1u, 10u, 27u}) {
    SCOPED_TRACE(reported);
    Restart();
    os.SetString(kKey, kValue, path);
    os.reportedSize = reported;
    {
      platform::TRegistry registry(platform::kKeyRead);
      ASSERT_TRUE(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
      EXPECT_EQ(registry.ReadString(kValue), path);
    }
    std::vector<std::uint32_t> buffers;
    for (const fake::QueryCall& query : os.Queries())
      if (query.withData)
        buffers.push_back(query.bufferSize);
    const auto whole = static_cast<std::uint32_t>(path.size() + 1);
    EXPECT_EQ(buffers, (std::vector<std::uint32_t>{reported, whole}));
  }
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
