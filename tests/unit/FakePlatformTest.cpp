// The fake's own Windows conventions, which every other test leans on.
#include "tests/fake/FakePlatform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using fake::FakePlatform;

// The key is stored as "K" but opened as "k", and the value is asked for as both "v" and "V", so
// both lookups must ignore case.
TEST(FakePlatform, QueryValueLikeRegQueryValueEx) {
  FakePlatform os;
  os.SetValue("K", "V", platform::kRegSz, fake::RawBytes("abcd"));
  platform::RegKey key = 0;
  ASSERT_EQ(os.OpenRegKey(platform::kCurrentUser, "k", platform::kKeyRead, key),
            0);

  // With no data buffer the call succeeds and only reports the type and the size needed.
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(os.QueryRegValue(key, "v", &type, nullptr, &size), 0);
  EXPECT_EQ(type, platform::kRegSz);
  EXPECT_EQ(size, 4u);

  // Three bytes cannot hold the four of "abcd": the call fails, size is raised to 4 and the buffer
  // keeps its x's, so no partial data is delivered.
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
  // The buffer started as zeros, so the two # bytes come from the fake, which fills the room after
  // the value. Code that counts on a terminator the stored data lacks will then show up in tests.
  EXPECT_EQ(std::memcmp(big, "abcd##", 6), 0);

  EXPECT_EQ(os.QueryRegValue(key, "W", &type, nullptr, &size),
            platform::kRegFileNotFound);
  // A data buffer without a size pointer is refused, since the call could not know how much fits.
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, big, nullptr),
            fake::kRegInvalidParameter);
  EXPECT_EQ(os.CloseRegKey(key), 0);
  EXPECT_EQ(os.QueryRegValue(key, "V", &type, nullptr, &size),
            fake::kRegInvalidHandle);
  // Only the second close counts as bad; the query on the closed handle fails too but leaves the
  // counter alone, hence 1.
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
  // A result equal to the buffer size is the sign of a cut name: 7 characters are kept and the
  // eighth byte is the NUL.
  EXPECT_EQ(os.OwnModuleFileName(buffer, 8), 8u);
  EXPECT_STREQ(buffer, "C:\\ab.e");

  os.currentDirectory = "C:\\";
  // On success the result leaves out the NUL, so 7 characters just fit in 8 bytes; when the path
  // is too long, the result is the size to allocate instead.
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

TEST(FakePlatform, CopyRules) {
  FakePlatform os;
  os.AddFile("C:\\src\\a.txt", fake::kFileAttributeArchive, "new");
  os.AddFile("C:\\dst\\a.txt", fake::kFileAttributeArchive, "old");
  // The last argument means fail if the target exists, so the old content must survive.
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst\\a.txt", true));
  EXPECT_EQ(os.File("C:\\dst\\a.txt")->content, "old");
  EXPECT_TRUE(os.CopyFileTo("C:\\src\\a.txt", "C:\\DST\\A.TXT", false));
  EXPECT_EQ(os.File("C:\\dst\\a.txt")->content, "new");
  // The refusals, in order: a file onto itself, a missing target folder, a folder as source, a
  // folder as target and a wildcard in the target name.
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\src\\a.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\nowhere\\a.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src", "C:\\dst\\b.txt", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst", false));
  EXPECT_FALSE(os.CopyFileTo("C:\\src\\a.txt", "C:\\dst\\*.txt", false));
  EXPECT_TRUE(os.CopyFileTo("C:\\src\\a.txt", "C:\\b.txt", false));
  // Failed attempts are recorded as well: two copies succeed or fail on a.txt in dst, five are
  // refused and one goes to the root.
  EXPECT_EQ(os.Copies().size(), 8u);
}

TEST(FakePlatform, RenameAndDeleteRules) {
  FakePlatform os;
  // The source is read-only and still moves below; the attribute blocks a move only when it is on
  // the file to be replaced.
  os.AddFile("C:\\dst\\a.txt~new", fake::kFileAttributeReadOnly, "new");
  os.AddFile("C:\\dst\\a.txt", fake::kFileAttributeArchive, "old");
  os.AddFile("C:\\dst\\ro.txt", fake::kFileAttributeReadOnly, "ro");
  // Replacing only when asked, never a read-only file, never across drives.
  EXPECT_FALSE(os.MoveFileTo("C:\\dst\\a.txt~new", "C:\\dst\\a.txt", 0));
  // Flag 1 allows replacing an existing target, but not a read-only one.
  EXPECT_FALSE(os.MoveFileTo("C:\\dst\\a.txt~new", "C:\\dst\\ro.txt", 1));
  EXPECT_FALSE(os.MoveFileTo("C:\\dst\\a.txt~new", "D:\\a.txt", 1));
  EXPECT_TRUE(os.MoveFileTo("C:\\dst\\a.txt~new", "C:\\DST\\a.txt", 1));
  EXPECT_EQ(os.File("C:\\dst\\a.txt")->content, "new");
  EXPECT_EQ(os.File("C:\\dst\\a.txt~new"), nullptr);
  // A read-only file is deleted only once it is writable.
  EXPECT_FALSE(os.DeleteFileAt("C:\\dst\\ro.txt"));
  EXPECT_TRUE(os.SetFileAttributesTo("C:\\dst\\ro.txt", 0x80));
  EXPECT_EQ(os.FileAttributes("C:\\dst\\ro.txt"), 0x80u);
  EXPECT_TRUE(os.DeleteFileAt("C:\\dst\\ro.txt"));
  // The value returned for a path that does not exist, here proving that the file is gone.
  EXPECT_EQ(os.FileAttributes("C:\\dst\\ro.txt"), 0xFFFFFFFFu);
  EXPECT_FALSE(os.DeleteFileAt("C:\\dst"));
}

} // namespace
