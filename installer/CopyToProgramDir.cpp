#include "installer/CopyToProgramDir.h"

#include "installer/ProgramExePath.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace {

// Appended to the destination, so that the temporary file lies in the same
// folder and the rename never crosses a volume.
constexpr const char* kTemporarySuffix = "~new";

bool Exists(std::uint32_t attributes) {
  return attributes != platform::kInvalidFileAttributes;
}

// CopyFileA gives the copy the source's attributes, and a read-only file
// cannot be deleted: writable first.
bool Discard(const std::string& temporary) {
  platform::Os().SetFileAttributesTo(temporary.c_str(),
                                     platform::kFileAttributeNormal);
  return platform::Os().DeleteFileAt(temporary.c_str());
}

bool PlaceFile(const std::string& source, const std::string& destination) {
  std::string temporary = destination + kTemporarySuffix;
  if (temporary.size() > platform::kMaxPathBytes)
    return false;
  platform::Platform& os = platform::Os();

  // Left by a run that was ended mid-copy.
  if (Exists(os.FileAttributes(temporary.c_str())) && !Discard(temporary))
    return false;
  // Windows refuses to replace a read-only file. Refused here, before
  // anything is written, and alike where the rename would not refuse it
  // (Wine run as root).
  std::uint32_t existing = os.FileAttributes(destination.c_str());
  if (Exists(existing) && (existing & platform::kFileAttributeReadOnly) != 0)
    return false;

  // Without MOVEFILE_COPY_ALLOWED the rename never falls back to a copy,
  // which could again leave the destination half written.
  if (os.CopyFileTo(source.c_str(), temporary.c_str(), false) &&
      os.MoveFileTo(temporary.c_str(), destination.c_str(),
                    platform::kMoveFileReplaceExisting))
    return true;
  Discard(temporary);
  return false;
}

} // namespace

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

  return PlaceFile(source, destination);
}
