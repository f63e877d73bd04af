#include "installer/CopyToProgramDir.h"

#include "installer/Confinement.h"
#include "installer/ProgramExePath.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace {

using platform::WinError;

// Appended to the destination, so that the temporary file lies in the same
// folder and the rename never crosses a volume.
constexpr const char* kTemporarySuffix = "~new";
// Beside the language file, to learn whether the folder takes new files; no
// longer than the language file's name, so it fits wherever that does.
constexpr const char* kProbeName = "LNGPROBE.TMP";

// A virus scanner or an indexer may hold a new file for a moment: a refused
// flush or rename is tried again for about a second before it counts.
constexpr int kBusyTries = 10;
constexpr std::uint32_t kBusyPauseMs = 100;

// The files are opened for their flush sharing everything, so that a holder
// of the file (a running Quillfen, a scanner) is not refused by us.
constexpr std::uint32_t kShareAll = platform::kFileShareRead |
                                    platform::kFileShareWrite |
                                    platform::kFileShareDelete;

// The attributes SetFileAttributesA accepts; the others it cannot set.
constexpr std::uint32_t kSettableAttributes = 0x31A6u;

bool IsGone(WinError error) {
  return error == platform::kErrorFileNotFound ||
         error == platform::kErrorPathNotFound;
}

// How Windows refuses a file that another process holds, or a name the user
// may not create.
bool IsRefusal(WinError error) {
  return error == platform::kErrorAccessDenied ||
         error == platform::kErrorSharingViolation ||
         error == platform::kErrorLockViolation;
}

struct Entry {
  WinError error = platform::kNoError;
  std::uint32_t attributes = platform::kInvalidFileAttributes;

  bool IsFile() const {
    return error == platform::kNoError &&
           (attributes & platform::kFileAttributeDirectory) == 0;
  }
  bool IsReadOnly() const {
    return error == platform::kNoError &&
           (attributes & platform::kFileAttributeReadOnly) != 0;
  }
};

Entry Look(const std::string& path) {
  Entry entry;
  entry.error = platform::Os().FileAttributes(path.c_str(), entry.attributes);
  return entry;
}

// True once Windows says nothing is left under the name. DeleteFileA's own
// answer does not tell: a file that another process holds stays "delete
// pending" (its name cannot be made again), and Wine reports success for a
// file in a folder the user may not write.
bool Remove(const std::string& path) {
  if (IsGone(Look(path).error))
    return true;
  platform::Platform& os = platform::Os();
  // A read-only file cannot be deleted: writable first.
  os.SetFileAttributesTo(path.c_str(), platform::kFileAttributeNormal);
  os.DeleteFileAt(path.c_str());
  return IsGone(Look(path).error);
}

template <class Call> WinError WhileBusy(Call call) {
  WinError error = call();
  for (int tries = 1; tries < kBusyTries && IsRefusal(error); ++tries) {
    platform::Os().Pause(kBusyPauseMs);
    error = call();
  }
  return error;
}

// CopyFileA gives the copy the source's read-only attribute (a pack on a CD),
// which would make the next pack refuse to replace it. Where the attributes
// cannot be had, the flush's open for writing tells whether it is writable.
WinError ClearReadOnly(const std::string& path) {
  Entry entry = Look(path);
  if (!entry.IsReadOnly())
    return platform::kNoError;
  std::uint32_t rest = entry.attributes & kSettableAttributes &
                       ~platform::kFileAttributeReadOnly;
  return platform::Os().SetFileAttributesTo(
      path.c_str(), rest != 0 ? rest : platform::kFileAttributeNormal);
}

WinError Flush(const std::string& path) {
  return WhileBusy(
      [&] { return platform::Os().FlushFileAt(path.c_str(), kShareAll); });
}

// The plain copy over the old file, for where the safe way is refused: a
// folder that lets the user change the file but not create one beside it, or
// a running Quillfen that holds the file open sharing write (a rename over an
// open file is refused whatever its share mode). What it gives up: a failure
// part-way or a power cut can leave the file incomplete.
bool PlaceInPlace(const std::string& source, const std::string& destination,
                  const std::string& temporary) {
  // The room the temporary took is needed again.
  if (!Remove(temporary))
    return false;
  if (platform::Os().CopyFileTo(source.c_str(), destination.c_str(), false) !=
      platform::kNoError)
    return false;
  // The copy itself succeeded; these only make it last.
  ClearReadOnly(destination);
  Flush(destination);
  return true;
}

// The new file is written beside the old one, made durable, and renamed over
// it only then, so that after any failure, and after a power cut, the
// destination holds the old file or the whole new one.
// mayWriteInPlace: whether the destination may be written in place at all.
bool PlaceFile(const std::string& source, const std::string& destination,
               bool mayWriteInPlace) {
  std::string temporary = destination + kTemporarySuffix;
  if (temporary.size() > platform::kMaxPathBytes)
    return false;
  platform::Platform& os = platform::Os();

  // Left by a run that was ended mid-copy, or by a power cut.
  if (!Remove(temporary))
    return false;
  // Windows refuses to replace a read-only file. Refused here, before
  // anything is written, and alike where the rename would not refuse it
  // (Wine run as root).
  Entry old = Look(destination);
  if (old.IsReadOnly())
    return false;
  bool inPlaceAllowed = mayWriteInPlace && old.IsFile();

  WinError copied = os.CopyFileTo(source.c_str(), temporary.c_str(), false);
  if (copied == platform::kNoError) {
    WinError error = ClearReadOnly(temporary);
    if (error == platform::kNoError)
      error = Flush(temporary);
    if (error == platform::kNoError) {
      // Without MOVEFILE_COPY_ALLOWED the rename never falls back to a copy,
      // which could again leave the destination half written.
      error = WhileBusy([&] {
        return os.MoveFileTo(temporary.c_str(), destination.c_str(),
                             platform::kMoveFileReplaceExisting |
                                 platform::kMoveFileWriteThrough);
      });
      if (error == platform::kNoError)
        return true;
      if (inPlaceAllowed && IsRefusal(error))
        return PlaceInPlace(source, destination, temporary);
    }
  } else if (inPlaceAllowed && copied == platform::kErrorAccessDenied) {
    return PlaceInPlace(source, destination, temporary);
  }
  Remove(temporary);
  return false;
}

} // namespace

bool CopyToProgramDir(const std::string& name, bool confined) {
  // Directory parts keep their trailing delimiter, so names are appended as
  // they are.
  std::string programDir = platform::DirectoryPart(ProgramExePath);
  std::string destination = programDir + name;

  // From the executable's own folder, not the current directory: the user may
  // start the installer from anywhere.
  std::string ownPath;
  std::string fullPath;
  if (!platform::OwnExecutablePath(ownPath) ||
      !platform::FullPathName(ownPath, fullPath))
    return false;
  std::string packDir = platform::DirectoryPart(fullPath);
  std::string source = packDir + name;

  // With an administrator's rights a name must not reach further than the
  // user's own rights would have: nothing outside the two folders.
  bool inPlace = true;
  if (confined && !MayPlaceConfined(name, source, packDir, destination,
                                    programDir, inPlace))
    return false;
  return PlaceFile(source, destination, inPlace);
}

bool ProgramDirNeedsAdministrator() {
  platform::Platform& os = platform::Os();
  // A fixed name beside the language file's, made new and deleted when
  // closed, by Windows even if the process is killed. One left by a power
  // cut goes first.
  std::string programDir = platform::DirectoryPart(ProgramExePath);
  std::string probe = programDir + kProbeName;
  Entry left = Look(probe);
  if (!IsGone(left.error) && !(left.IsFile() && Remove(probe)))
    return false;
  if (os.ProbeNewFile(probe.c_str()) == platform::kErrorAccessDenied)
    return true;
  // A folder that takes new files may still keep its own files from the
  // user. A read-only one a raised run would refuse as well; a sharing
  // violation (a running Quillfen) no rights can lift.
  std::string language = programDir + kLanguageFile;
  Entry existing = Look(language);
  return existing.IsFile() && !existing.IsReadOnly() &&
         os.OpenForWriting(language.c_str()) == platform::kErrorAccessDenied;
}
