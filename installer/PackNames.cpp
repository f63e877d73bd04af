#include "installer/PackNames.h"

#include "installer/ProgramExePath.h"
#include "platform/Names.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kLanguageFile = "QUILLFEN.LNG";

struct PackName {
  std::string full;     // the full path, or the path itself where it has none
  std::u16string wide;  // its UTF-16 form, when it converts
  bool converts = false;
};

std::vector<PackName> gNames;

PackName Named(const std::string& path) {
  PackName name;
  // GetFullPathNameA drops "." and "..", trailing dots and blanks, as the
  // file system does.
  if (!platform::FullPathName(path, name.full))
    name.full = path;
  name.converts = platform::Os().WideOf(name.full, name.wide);
  return name;
}

} // namespace

void RememberPackNames(const std::vector<std::string>& names) {
  gNames.clear();
  std::string programDir = platform::DirectoryPart(ProgramExePath);
  for (const std::string& name : names)
    gNames.push_back(Named(programDir + name));
  gNames.push_back(Named(programDir + kLanguageFile));
}

void ForgetPackNames() { gNames.clear(); }

bool IsPackName(const std::string& path) {
  if (gNames.empty())
    return false;
  PackName asked = Named(path);
  for (const PackName& name : gNames) {
    if (asked.converts && name.converts
            ? platform::SameWideName(asked.wide, name.wide)
            : asked.full == name.full)
      return true;
  }
  return false;
}
