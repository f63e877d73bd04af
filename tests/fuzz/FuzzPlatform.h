// A minimal platform for the fuzz harnesses: one registry value, a lead-byte
// table, a command line and a recorded message box; every other operation
// fails. Each harness owns one and installs it for the call under test.
#ifndef QLI_TESTS_FUZZ_FUZZPLATFORM_H
#define QLI_TESTS_FUZZ_FUZZPLATFORM_H

#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// An invariant broken: report it and abort, which libFuzzer records as a
// crash together with the input.
#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,  \
                   #cond);                                                    \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace fuzz {

class FuzzPlatform : public platform::Platform {
public:
  static constexpr platform::RegKey kOpenedKey = 0x1234u;
  static constexpr const char* kSubkey = "Software\\Omvek\\Quillfen";
  static constexpr const char* kValueName = "EXE Path";

  // The value as the two queries of one read see it: the size query reports
  // sizeAtQuery and typeAtQuery; the data query finds data and typeAtRead.
  struct RegValue {
    bool sizeQueryFails = false;
    bool dataQueryFails = false;
    std::uint32_t typeAtQuery = platform::kRegSz;
    std::uint32_t sizeAtQuery = 0;
    std::uint32_t typeAtRead = platform::kRegSz;
    std::vector<unsigned char> data;
  };

  RegValue value;
  std::array<bool, 256> leadBytes{};
  std::string commandLine;

  // What the reader did.
  int queries = 0;
  int dataQueries = 0;
  std::uint32_t dataBufferSize = 0;
  int openKeys = 0;
  // The last message box.
  int boxes = 0;
  std::string boxText;
  std::string boxCaption;
  std::uint32_t boxStyle = 0;

  std::int32_t OpenRegKey(platform::RegKey parent, const char* subkey,
                          std::uint32_t, platform::RegKey& key) override {
    if (parent != platform::kCurrentUser || !SameName(subkey, kSubkey))
      return platform::kRegFileNotFound;
    key = kOpenedKey;
    ++openKeys;
    return platform::kRegSuccess;
  }

  // RegQueryValueExA's rules: without a buffer only type and size; with one
  // smaller than the data, more-data, the size needed, and nothing written.
  // A call that succeeds may use the whole buffer it was given, as the
  // system's ANSI conversion does, so the caller must take the returned size
  // and ASan sees any buffer smaller than the caller claimed.
  std::int32_t QueryRegValue(platform::RegKey key, const char* name,
                             std::uint32_t* type, unsigned char* data,
                             std::uint32_t* size) override {
    ++queries;
    if (key != kOpenedKey || name == nullptr || !SameName(name, kValueName))
      return platform::kRegFileNotFound;
    if (data == nullptr) {
      if (value.sizeQueryFails)
        return platform::kRegFileNotFound;
      if (type != nullptr)
        *type = value.typeAtQuery;
      if (size != nullptr)
        *size = value.sizeAtQuery;
      return platform::kRegSuccess;
    }
    ++dataQueries;
    FUZZ_CHECK(size != nullptr);
    dataBufferSize = *size;
    if (value.dataQueryFails)
      return platform::kRegFileNotFound;
    std::uint32_t needed = static_cast<std::uint32_t>(value.data.size());
    if (type != nullptr)
      *type = value.typeAtRead;
    if (*size < needed) {
      *size = needed;
      return platform::kRegMoreData;
    }
    std::memset(data, 0xCC, *size);
    if (needed != 0)
      std::memcpy(data, value.data.data(), needed);
    *size = needed;
    return platform::kRegSuccess;
  }

  std::int32_t CloseRegKey(platform::RegKey key) override {
    FUZZ_CHECK(key == kOpenedKey && openKeys > 0);
    --openKeys;
    return platform::kRegSuccess;
  }

  std::uint32_t FileAttributes(const char*) override {
    return platform::kInvalidFileAttributes;
  }
  bool SetFileAttributesTo(const char*, std::uint32_t) override {
    return false;
  }
  bool DeleteFileAt(const char*) override { return false; }

  std::string RawCommandLine() override { return commandLine; }
  std::uint32_t OwnModuleFileName(char*, std::uint32_t) override { return 0; }
  std::uint32_t ExpandPath(const char*, std::uint32_t, char*) override {
    return 0;
  }
  bool IsLeadByte(unsigned char byte) override { return leadBytes[byte]; }

  bool CopyFileTo(const char*, const char*, bool) override { return false; }
  bool MoveFileTo(const char*, const char*, std::uint32_t) override {
    return false;
  }
  int ShowMessageBox(const char* text, const char* caption,
                     std::uint32_t style) override {
    ++boxes;
    boxText = text;
    boxCaption = caption;
    boxStyle = style;
    return 1;
  }
  std::uintptr_t ModuleBase() override { return 0x400000u; }

private:
  // Key and value names match without regard to ASCII case.
  static bool SameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
      unsigned char x = static_cast<unsigned char>(*a);
      unsigned char y = static_cast<unsigned char>(*b);
      if (x >= 'a' && x <= 'z')
        x = static_cast<unsigned char>(x - ('a' - 'A'));
      if (y >= 'a' && y <= 'z')
        y = static_cast<unsigned char>(y - ('a' - 'A'));
      if (x != y)
        return false;
      if (x == 0)
        return true;
    }
  }
};

// Installs a platform for one call and takes it away afterwards.
class Installed {
public:
  explicit Installed(platform::Platform& os) { platform::InstallPlatform(&os); }
  ~Installed() { platform::InstallPlatform(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

} // namespace fuzz

#endif
