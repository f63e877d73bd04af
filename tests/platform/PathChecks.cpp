// GetModuleFileNameA and GetFullPathNameA through the layer: the size each is
// told is the buffer's, never more, and the result means what Platform.h
// says for a roomy buffer, an exact fit, one byte short and a tiny one.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace check {
namespace {

struct Told {
  const char* label;
  std::uint32_t size;
};

std::vector<Told> SizesAround(std::uint32_t length) {
  return {{"roomy buffer", platform::kPathBuffer},
          {"exact fit", length + 1},
          {"1 byte short", length},
          {"short buffer", 5},
          {"1-byte buffer", 1}};
}

void ModuleNameChecks(platform::Platform& os, Report& report) {
  // What the program's own path is, asked of Windows directly.
  char own[MAX_PATH * 3 + 1];
  DWORD length = GetModuleFileNameA(nullptr, own, sizeof own);
  std::string path(own, length < sizeof own ? length : 0);
  {
    Faults faults;
    faults.Expect(path.size() > 6 && path.compare(1, 2, ":\\") == 0 &&
                      path.compare(path.size() - 4, 4, ".exe") == 0,
                  "GetModuleFileNameA gave \"" + Printable(path) + "\"");
    report.Result("own path: Windows names a drive path to an .exe", faults);
    if (!faults.Empty())
      return;
  }
  auto whole = static_cast<std::uint32_t>(path.size());
  for (const Told& told : SizesAround(whole)) {
    Faults faults;
    GuardedBuffer buffer(told.size);
    std::uint32_t result = os.OwnModuleFileName(buffer.Chars(), told.size);
    if (told.size > whole) {
      faults.Equal("length", result, whole);
      faults.Equal("text", buffer.Text(whole + 1), path + '\0');
    } else {
      // Cut: the size itself, and the path up to the size, its last byte
      // a NUL (Vista and later) or not (XP, and Wine).
      faults.Equal("result of a cut path", result, told.size);
      std::string cut = buffer.Text(told.size);
      faults.Expect(cut == path.substr(0, told.size) ||
                        cut == path.substr(0, told.size - 1) + '\0',
                    "text \"" + Printable(cut) + "\" is not the path's start");
    }
    buffer.CheckGuards(faults);
    report.Result("own path: " + std::string(told.label) + " (" +
                      std::to_string(told.size) + " for " +
                      std::to_string(whole) + " bytes)",
                  faults);
  }
}

void FullPathChecks(platform::Platform& os, Report& report,
                    const std::string& folder) {
  {
    Faults faults;
    faults.Expect(SetCurrentDirectoryA(folder.c_str()) != FALSE,
                  "cannot enter " + folder);
    report.Result("full path: the scratch folder is the current one", faults);
    if (!faults.Empty())
      return;
  }
  const std::string relative = "sub\\..\\pack\\QUILLFEN.LNG";
  const std::string full = folder + "\\pack\\QUILLFEN.LNG";
  auto whole = static_cast<std::uint32_t>(full.size());
  for (const Told& told : SizesAround(whole)) {
    Faults faults;
    GuardedBuffer buffer(told.size);
    std::uint32_t result =
        os.FullPathOf(relative.c_str(), told.size, buffer.Chars());
    if (told.size > whole) {
      faults.Equal("length", result, whole);
      faults.Equal("text", buffer.Text(whole + 1), full + '\0');
    } else {
      faults.Equal("size needed", result, whole + 1);
    }
    buffer.CheckGuards(faults);
    report.Result("full path: " + std::string(told.label) + " (" +
                      std::to_string(told.size) + " for " +
                      std::to_string(whole) + " bytes)",
                  faults);
  }
  {
    Faults faults;
    GuardedBuffer buffer(platform::kPathBuffer);
    std::uint32_t result =
        os.FullPathOf("D:\\a\\.\\b\\..\\c.txt", buffer.Size(), buffer.Chars());
    faults.Equal("length", result, 10);
    faults.Equal("text", buffer.Text(11), std::string("D:\\a\\c.txt", 11));
    buffer.CheckGuards(faults);
    report.Result("full path: an absolute path is made canonical", faults);
  }
  {
    Faults faults;
    GuardedBuffer buffer(platform::kPathBuffer);
    faults.Equal("result", os.FullPathOf("", buffer.Size(), buffer.Chars()), 0);
    buffer.CheckGuards(faults);
    report.Result("full path: an empty path fails with 0", faults);
  }
}

} // namespace

void PathChecks(platform::Platform& os, Report& report,
                const std::string& folder) {
  ModuleNameChecks(os, report);
  FullPathChecks(os, report, folder);
}

} // namespace check
