// The fake's own Windows conventions, which every other test leans on.
#include "tests/fake/FakePlatform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using fake::FakePlatform;
using fake::FileTimeOf;

TEST(FakePlatform, QueryValueLikeRegQueryValueEx) {
  FakePlatform os;
  os.SetValue("K", "V", platform::kRegSz, fake::RawBytes("abcd"));
  platform::RegKey key = 0;
  ASSERT_EQ(os.OpenRegKey(platform::kCurrentUser, "k", platform::kKeyRead, key),
            0);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(os.QueryRegValue(key, "v", &type, nullptr, &size), 0);
  EXPECT_EQ(type, platform::kRegSz);
  EXPECT_EQ(size, 4u);

  unsigned char small[3] = {'x', 'x', 'x'};
  size = 3;
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, small, &size),
            platform::kRegMoreData);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(small, "xxx", 3), 0);

  unsigned char big[6] = {};
  size = 6;
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, big, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(big, "abcd##", 6), 0);

  EXPECT_EQ(os.QueryRegValue(key, "W", &type, nullptr, &size),
            platform::kRegFileNotFound);
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, big, nullptr),
            fake::kRegInvalidParameter);
  EXPECT_EQ(os.CloseRegKey(key), 0);
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, nullptr, &size),
            fake::kRegInvalidHandle);
  EXPECT_EQ(os.CloseRegKey(key), fake::kRegInvalidHandle);
  EXPECT_EQ(os.BadCloses(), 1);
}

TEST(FakePlatform, ModuleAndFullPathReturnValues) {
  FakePlatform os;
  char buffer[8];
  os.moduleFileName = "C:\\a.ex"; // 7 bytes
  EXPECT_EQ(os.OwnModuleFileName(buffer, 8), 7u);
  EXPECT_STREQ(buffer, "C:\\a.ex");
  os.moduleFileName = "C:\\ab.ex"; // 8 bytes: cut, size returned
  EXPECT_EQ(os.OwnModuleFileName(buffer, 8), 8u);
  EXPECT_STREQ(buffer, "C:\\ab.e");

  os.currentDirectory = "C:\\";
  EXPECT_EQ(os.ExpandPath("a.ex", 8, buffer), 7u);
  EXPECT_STREQ(buffer, "C:\\a.ex");
  EXPECT_EQ(os.ExpandPath("ab.ex", 8, buffer), 9u); // needed, NUL included
  EXPECT_EQ(os.ExpandPath("", 8, buffer), 0u);
}

TEST(FakePlatform, ResolveLikeGetFullPathName) {
  FakePlatform os;
  os.currentDirectory = "E:\\Work\\";
  const struct {
    const char* path;
    const char* full;
  } cases[] = {
      {"a.txt", "E:\\Work\\a.txt"},
      {"..\\a.txt", "E:\\a.txt"},
      {".\\sub\\..\\a.txt", "E:\\Work\\a.txt"},
      {"\\a.txt", "E:\\a.txt"},
      {"E:a.txt", "E:\\Work\\a.txt"},
      {"D:a.txt", "D:\\a.txt"},
      {"C:\\x\\..\\..\\y", "C:\\y"},
      {"C:/x/y/", "C:\\x\\y\\"},
      {"C:\\App\\C:\\x.txt", "C:\\App\\C:\\x.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os.Resolve(c.path), c.full) << c.path;
}

TEST(FakePlatform, DosDateTime) {
  FakePlatform os;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  ASSERT_TRUE(os.ToDosDateTime(FileTimeOf(1980, 1, 1), date, time));
  EXPECT_EQ(date, 0x0021);
  EXPECT_EQ(time, 0);
  ASSERT_TRUE(
      os.ToDosDateTime(FileTimeOf(2107, 12, 31, 23, 59, 58), date, time));
  EXPECT_EQ(date, (127 << 9) | (12 << 5) | 31);
  EXPECT_EQ(time, (23 << 11) | (59 << 5) | 29);
  ASSERT_TRUE(os.ToDosDateTime(FileTimeOf(2024, 2, 29, 13, 5, 7), date, time));
  EXPECT_EQ(date, (44 << 9) | (2 << 5) | 29);
  EXPECT_EQ(time, (13 << 11) | (5 << 5) | 3);
  EXPECT_FALSE(
      os.ToDosDateTime(FileTimeOf(1979, 12, 31, 23, 59, 59), date, time));
  EXPECT_FALSE(os.ToDosDateTime(FileTimeOf(2108, 1, 1), date, time));
}

TEST(FakePlatform, CopyRules) {
  FakePlatform os;
  const std::uint64_t time = FileTimeOf(2020, 1, 1);
  os.AddFile("C:\\src\\a.txt", time, fake::kFileAttributeArchive, "new");
  os.AddFile("C:\\dst\\a.txt", time, fake::kFileAttributeArchive, "old");
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst\\a.txt", true));
  EXPECT_EQ(os.File("C:\\dst\\a.txt")->content, "old");
  EXPECT_TRUE(os.CopyFileTo("C:\\src\\a.txt", "C:\\DST\\A.TXT", false));
  EXPECT_EQ(os.File("C:\\dst\\a.txt")->content, "new");
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\src\\a.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\nowhere\\a.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src", "C:\\dst\\b.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst\\*.txt", false));
  EXPECT_TRUE(os.CopyFileTo("C:\\src\\a.txt", "C:\\b.txt", false));
  EXPECT_EQ(os.Copies().size(), 8u);
}

} // namespace
