// The machine most tests start from: Quillfen registered for the current user
// at C:\Programs\App\app.exe, the installer at D:\Pack\langinst.exe, nothing
// on the command line. The expected texts are spelled out here rather than
// taken from the installer, so a slip in either shows.
#ifndef QLI_TESTS_UNIT_WORLD_H
#define QLI_TESTS_UNIT_WORLD_H

#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "platform/Platform.h"
#include "tests/fake/FakePlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace world {

constexpr const char* kKey = "Software\\Omvek\\Quillfen";
constexpr const char* kValue = "EXE Path";
constexpr const char* kExe = "C:\\Programs\\App\\app.exe";
constexpr const char* kProgramDir = "C:\\Programs\\App\\";
constexpr const char* kInstaller = "D:\\Pack\\langinst.exe";
constexpr const char* kInstallerDir = "D:\\Pack\\";

constexpr const char* kCaption = "Quillfen Language Installer";
constexpr std::uint32_t kError = 0x10;
constexpr std::uint32_t kInformation = 0x40;
constexpr std::uint32_t kReportStyle = 0x2010;

const std::string kNotInstalled =
    "Quillfen is not installed on this machine\r"
    "Please install Quillfen first, then run this application again";
const std::string kInstalled =
    "QUILLFEN.LNG was successfully installed\r\r"
    "If you have a copy of Quillfen running,\r"
    "interface updates will be available when you restart the program";
const std::string kLanguageFailed =
    "Cannot copy the Language file into the program directory.\r\r"
    "Make sure you have access rights to create files there and\r"
    "the file QUILLFEN.LNG is not write-protected";

inline std::string FileFailed(const std::string& upperName) {
  return "Cannot copy the file " + upperName +
         " into the program directory.\r\r"
         "Make sure you have access rights to create files there and\r"
         "the file " +
         upperName + " is not write-protected";
}

// The error report's text; "XXXXXXXX" stands for the eight hex digits of
// the offset, which depends on where the code was loaded.
inline std::string Report(const std::string& messageWithStop) {
  return "Exception ERegistryException in module langinst.exe at "
         "XXXXXXXX.\r\n" +
         messageWithStop + "\r\n";
}

// The copy of name from the installer's folder to the temporary name beside
// its destination in the program's, made only where nothing stands under
// that name, as the fake records it (no result).
inline std::string CopyCall(const std::string& name,
                            const std::string& from = kInstallerDir,
                            const std::string& to = kProgramDir) {
  return "copy " + from + name + " > " + to + name + "~new fail-if-exists";
}

// Each of calls fails as a missing source does.
inline void Fails(fake::FakePlatform& os, const std::vector<std::string>& calls) {
  for (const std::string& call : calls)
    os.errors[call] = {platform::kErrorFileNotFound};
}

// A box as a test expects it: caption is always the installer's unless the
// style is the error report's.
struct Box {
  std::string text;
  std::uint32_t style = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "style 0x" << std::hex << box.style << std::dec << " "
             << ::testing::PrintToString(box.text);
}

// expected may hold "XXXXXXXX" where actual has eight upper-case hex digits.
inline bool SameText(const std::string& expected, const std::string& actual) {
  if (expected.size() != actual.size())
    return false;
  std::size_t hole = expected.find("XXXXXXXX");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (hole != std::string::npos && i >= hole && i < hole + 8) {
      unsigned char c = static_cast<unsigned char>(actual[i]);
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
        return false;
    } else if (expected[i] != actual[i]) {
      return false;
    }
  }
  return true;
}

inline ::testing::AssertionResult BoxesAre(const fake::FakePlatform& os,
                                           const std::vector<Box>& expected) {
  const auto& boxes = os.Boxes();
  bool same = boxes.size() == expected.size();
  for (std::size_t i = 0; same && i < boxes.size(); ++i) {
    const char* caption =
        expected[i].style == kReportStyle ? "Application Error" : kCaption;
    same = boxes[i].caption == caption && boxes[i].style == expected[i].style &&
           SameText(expected[i].text, boxes[i].text);
  }
  if (same)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "expected boxes:\n";
  for (const Box& box : expected)
    failure << "  " << box << "\n";
  failure << "actual boxes:\n";
  for (const auto& box : boxes)
    failure << "  " << ::testing::PrintToString(box.caption) << " "
            << Box{box.text, box.style} << "\n";
  return failure;
}

// The temporary files a run leaves: every name ending in "~new" that still
// stands, as the fake's file calls left it, but a folder.
inline std::vector<std::string> Temporaries(const fake::FakePlatform& os) {
  std::vector<std::string> left;
  const std::string end = "~new";
  for (const std::string& name : os.Names())
    if (name.size() >= end.size() &&
        name.compare(name.size() - end.size(), end.size(), end) == 0 &&
        (os.AttributesOf(name) & platform::kFileAttributeDirectory) == 0)
      left.push_back(name);
  return left;
}

// Names a parameterized case by its table row's name.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
    return row.param.name;
  }
};

// The machine of the header comment, Quillfen not yet registered.
inline void Arrange(fake::FakePlatform& os) {
  os.attributes[kExe] = {fake::kFileAttributeArchive};
  os.moduleFileName = kInstaller;
  os.commandLine = "\"D:\\Pack\\langinst.exe\"";
}

inline void Register(fake::FakePlatform& os, const std::string& path = kExe) {
  os.SetString(kKey, kValue, path);
}

// A fresh fake, installed for each test, with ProgramExePath as the program
// finds it at start. A test that walks through cases of its own takes a
// fresh machine for each with Restart.
class FakeTest : public ::testing::Test {
protected:
  FakeTest() { Clear(); }
  ~FakeTest() override { Clear(); }

  void Restart() {
    os = fake::FakePlatform();
    Clear();
  }
  static void Clear() {
    ProgramExePath.clear();
    ForgetPackNames();
  }

  fake::FakePlatform os;
  fake::Installed installed{os};
};

} // namespace world

#endif
