#include "installer/CopyToProgramDir.h"

#include "installer/ProgramExePath.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

bool CopyToProgramDir(const std::string& name) {
  // Directory parts keep their trailing delimiter, so names are appended as
  // they are.
  std::string destination = platform::DirectoryPart(ProgramExePath) + name;

  // From the executable's own folder, not the current directory: the user may
  // start the installer from anywhere.
  std::string ownPath;
  std::string fullPath;
  if (!platform::OwnExecutablePath(ownPath) ||
      !platform::FullPathName(ownPath, fullPath))
    return false;
  std::string source = platform::DirectoryPart(fullPath) + name;

  return platform::Os().CopyFileTo(source.c_str(), destination.c_str(), false);
}
