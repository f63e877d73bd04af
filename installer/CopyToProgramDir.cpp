#include "installer/CopyToProgramDir.h"

#include "installer/Confinement.h"
#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "platform/Names.h"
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

using platform::IsGone;

// How Windows refuses a file that another process holds, or a name the user
// may not create.
bool IsRefusal(WinError error) {
  return error == platform::kErrorAccessDenied ||
         error == platform::kErrorSharingViolation ||
         error == platform::kErrorLockViolation;
}

constexpr std::uint32_t kHiddenOrSystem =
    platform::kFileAttributeHidden | platform::kFileAttributeSystem;

struct Entry {
  WinError error = platform::kNoError;
  std::uint32_t attributes = platform::kInvalidFileAttributes;

  bool Exists() const { return error == platform::kNoError; }
  bool IsFile() const {
    return Exists() && (attributes & platform::kFileAttributeDirectory) == 0;
  }
  bool IsReadOnly() const {
    return Exists() && (attributes & platform::kFileAttributeReadOnly) != 0;
  }
  // The bits a replaced file passes on to the new one.
  std::uint32_t HiddenOrSystem() const {
    return Exists() ? attributes & kHiddenOrSystem : 0;
  }
  // What a plain copy may overwrite: Windows' CopyFile refuses a read-only,
  // hidden or system destination (Wine's writes over the last two, so they
  // are refused here).
  bool WritableInPlace() const {
    return IsFile() && !IsReadOnly() && HiddenOrSystem() == 0;
  }
};

Entry Look(const std::string& path) {
  Entry entry;
  entry.error = platform::Os().FileAttributes(path.c_str(), entry.attributes);
  return entry;
}

// True once Windows says nothing is left under the name, seen as it was last
// looked at. DeleteFileA's own answer does not tell: a file that another
// process holds stays "delete pending" (its name cannot be made again), and
// Wine reports success for a file in a folder the user may not write.
bool RemoveSeen(const std::string& path, const Entry& seen) {
  if (IsGone(seen.error))
    return true;
  platform::Platform& os = platform::Os();
  // A read-only file cannot be deleted: writable first.
  os.SetFileAttributesTo(path.c_str(), platform::kFileAttributeNormal);
  os.DeleteFileAt(path.c_str());
  return IsGone(Look(path).error);
}

bool Remove(const std::string& path) { return RemoveSeen(path, Look(path)); }

template <class Call> WinError WhileBusy(Call call) {
  WinError error = call();
  for (int tries = 1; tries < kBusyTries && IsRefusal(error); ++tries) {
    platform::Os().Pause(kBusyPauseMs);
    error = call();
  }
  return error;
}

// CopyFileA gives the copy the source's attributes, read-only too (a pack on
// a CD), which would make the next pack refuse to replace it: that one goes,
// and keep (a replaced file's hidden and system bits) is added. Where the
// attributes cannot be had, the flush's open for writing tells whether it is
// writable.
WinError SetAttributes(const std::string& path, std::uint32_t keep) {
  Entry entry = Look(path);
  if (!entry.Exists() ||
      (!entry.IsReadOnly() && (entry.attributes & keep) == keep))
    return platform::kNoError;
  std::uint32_t wanted = (entry.attributes & kSettableAttributes &
                          ~platform::kFileAttributeReadOnly) |
                         keep;
  return platform::Os().SetFileAttributesTo(
      path.c_str(), wanted != 0 ? wanted : platform::kFileAttributeNormal);
}

WinError Flush(const std::string& path) {
  return WhileBusy(
      [&] { return platform::Os().FlushFileAt(path.c_str(), kShareAll); });
}

bool SizeOf(const std::string& path, std::uint64_t& size) {
  std::uint32_t attributes = 0;
  return platform::Os().FileAttributesAndSize(path.c_str(), attributes,
                                              size) == platform::kNoError;
}

// Whether copy, flushed, holds as many bytes as source now holds. A copy
// whose source's disk went part-way may be reported whole (Wine's CopyFileA
// on a file system ended mid-copy); a source that can no longer be read
// fails too. A source still being written may pass at the same size.
bool Whole(const std::string& copy, const std::string& source) {
  std::uint64_t copied = 0;
  std::uint64_t original = 0;
  return SizeOf(copy, copied) && SizeOf(source, original) &&
         copied == original;
}

// The plain copy straight over the destination, made durable as far as it
// can be. What it gives up: a failure part-way or a power cut can leave the
// file incomplete, and the old one is gone then.
bool CopyOver(const std::string& source, const std::string& destination) {
  if (platform::Os().CopyFileTo(source.c_str(), destination.c_str(), false) !=
      platform::kNoError)
    return false;
  // The copy itself succeeded; these only make it last.
  SetAttributes(destination, 0);
  Flush(destination);
  return Whole(destination, source);
}

// For where the safe way is refused: a folder that lets the user change the
// file but not create one beside it, or a running Quillfen that holds the
// file open sharing write (a rename over an open file is refused whatever its
// share mode).
bool PlaceInPlace(const std::string& source, const std::string& destination,
                  const std::string& temporary, const Entry& old,
                  bool mayWriteInPlace) {
  // The room the temporary took is needed again; a destination Windows'
  // CopyFile would refuse is not written at all.
  if (!Remove(temporary) || !mayWriteInPlace || !old.WritableInPlace())
    return false;
  return CopyOver(source, destination);
}

// For a file that can have no temporary: its path or name would pass
// Windows' limits where the destination's does not, or it is a file this run
// installs too. Copied as the plain copy did: over an old file that a plain
// copy may overwrite, or made new.
bool PlaceDirectly(const std::string& source, const std::string& destination,
                   const Entry& old, bool mayWriteInPlace) {
  if (old.Exists() ? !(mayWriteInPlace && old.WritableInPlace())
                   : !IsGone(old.error))
    return false;
  return CopyOver(source, destination);
}

// The new file is written beside the old one, made durable, checked whole,
// and renamed over it only then, so that after any failure, and after a power
// cut, the destination holds the old file or the whole new one.
// mayWriteInPlace: whether an old file may be written over where it stands.
bool PlaceFile(const std::string& source, const std::string& destination,
               bool mayWriteInPlace) {
  if (platform::PastPathLimits(destination))
    return false;
  std::string temporary = destination + kTemporarySuffix;
  if (platform::PastPathLimits(temporary) || IsPackName(temporary))
    return PlaceDirectly(source, destination, Look(destination),
                         mayWriteInPlace);
  platform::Platform& os = platform::Os();

  // Left by a run that was ended mid-copy, or by a power cut. A name Windows
  // finds too long (Wine's limit is not Windows') is no leftover.
  Entry leftover = Look(temporary);
  if (leftover.error == platform::kErrorFilenameExcedRange)
    return PlaceDirectly(source, destination, Look(destination),
                         mayWriteInPlace);
  if (!RemoveSeen(temporary, leftover))
    return false;
  // Windows refuses to replace a read-only file. Refused here, before
  // anything is written, and alike where the rename would not refuse it
  // (Wine run as root).
  Entry old = Look(destination);
  if (old.IsReadOnly())
    return false;

  WinError error = os.CopyFileTo(source.c_str(), temporary.c_str(), false);
  if (error == platform::kNoError) {
    // Hidden and system set before the flush, so that the rename brings them.
    error = SetAttributes(temporary, old.HiddenOrSystem());
    if (error == platform::kNoError)
      error = Flush(temporary);
    if (error == platform::kNoError && !Whole(temporary, source)) {
      // Short or long: a failed copy, never one for in place.
      Remove(temporary);
      return false;
    }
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
      if (old.IsFile() && IsRefusal(error))
        return PlaceInPlace(source, destination, temporary, old,
                            mayWriteInPlace);
    }
  } else if (old.IsFile() && error == platform::kErrorAccessDenied) {
    return PlaceInPlace(source, destination, temporary, old, mayWriteInPlace);
  }
  if (error == platform::kErrorFilenameExcedRange)
    return PlaceDirectly(source, destination, old, mayWriteInPlace);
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
  // cut is empty, as the probe writes nothing; anything else under its name
  // (a file of the pack's, one with bytes, a folder) stays, and the answer
  // is unknown.
  std::string programDir = platform::DirectoryPart(ProgramExePath);
  std::string probe = programDir + kProbeName;
  Entry left = Look(probe);
  if (!IsGone(left.error)) {
    std::uint64_t size = 0;
    if (!left.IsFile() || IsPackName(probe) || !SizeOf(probe, size) ||
        size != 0 || !RemoveSeen(probe, left))
      return false;
  }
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
