#include "installer/CopyToProgramDir.h"

#include "installer/Confinement.h"
#include "installer/PackNames.h"
#include "installer/ProgramExePath.h"
#include "platform/FinalPath.h"
#include "platform/Names.h"
#include "platform/OwnedHandle.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/RandomHex.h"

#include <cstdint>
#include <vector>

namespace {

using platform::OwnedHandle;
using platform::WinError;
using Facts = platform::Platform::FileFacts;

// Beside the language file, to learn whether the folder takes new files; no
// longer than the language file's name, so it fits wherever that does.
constexpr const char* kProbeName = "LNGPROBE.TMP";

// The whole copy a write in place reads, in the user's temporary folder:
// a fresh name each time, tried again where one is taken.
constexpr const char* kLocalCopyPrefix = "langinst-";
constexpr const char* kLocalCopySuffix = ".tmp";
constexpr std::size_t kLocalCopyRandomBytes = 8;
constexpr int kLocalCopyTries = 4;

// A virus scanner or an indexer may hold a new file for a moment: a refused
// flush or rename is tried again for about a second before it counts.
constexpr int kBusyTries = 10;
constexpr std::uint32_t kBusyPauseMs = 100;

// Files are copied through handles this much at a time.
constexpr std::uint32_t kChunkBytes = 64 * 1024;

// What SetFileAttributesA can set (read-only, hidden, system, archive,
// normal, temporary, offline, not content indexed) but read-only: a copy
// must not keep the read-only bit of a pack on a CD. The other bits (folder,
// compressed, encrypted, sparse, link, ...) are made by other calls.
constexpr std::uint32_t kSettableAttributes = 0x31A6u;

using platform::IsGone;

// How Windows refuses a file that another process holds, or a name the user
// may not create.
bool IsRefusal(WinError error) {
  return error == platform::kErrorAccessDenied ||
         error == platform::kErrorSharingViolation ||
         error == platform::kErrorLockViolation;
}

// How a copy that fails where the name exists answers (Windows gives the
// first, some file systems the second).
bool IsTaken(WinError error) {
  return error == platform::kErrorFileExists ||
         error == platform::kErrorAlreadyExists;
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

// True once Windows says nothing is left under the name. DeleteFileA's own
// answer does not tell: a file that another process holds stays "delete
// pending" (its name cannot be made again), and Wine reports success for a
// file in a folder the user may not write. For files this run made itself.
bool Remove(const std::string& path) {
  Entry seen = Look(path);
  if (IsGone(seen.error))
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
  return WhileBusy([&] {
    return platform::Os().FlushFileAt(path.c_str(), platform::kShareAll);
  });
}

// Whether the file CopyFileA made, flushed, holds size bytes: a copy whose
// source's disk went part-way may be reported whole (Wine's CopyFileA on a
// file system ended mid-copy).
bool WholeByName(const std::string& path, std::uint64_t size) {
  std::uint32_t attributes = 0;
  std::uint64_t copied = 0;
  return platform::Os().FileAttributesAndSize(path.c_str(), attributes,
                                              copied) == platform::kNoError &&
         copied == size;
}

bool FactsOf(platform::Handle file, Facts& facts) {
  return platform::Os().FactsOfHandle(file, facts) == platform::kNoError;
}

// Copies all of from, size bytes from its first, over to from its first,
// ends to there, flushes it, and tells whether to then holds exactly size
// bytes: a source whose disk goes part-way reads short or fails.
bool CopyWhole(platform::Handle from, std::uint64_t size,
               platform::Handle to) {
  platform::Platform& os = platform::Os();
  if (os.Rewind(from) != platform::kNoError ||
      os.Rewind(to) != platform::kNoError)
    return false;
  std::vector<unsigned char> buffer(kChunkBytes);
  std::uint64_t copied = 0;
  for (;;) {
    std::uint32_t read = 0;
    if (os.ReadFrom(from, buffer.data(), kChunkBytes, read) !=
            platform::kNoError ||
        read > kChunkBytes)
      return false;
    if (read == 0)
      break;
    copied += read;
    // A source that grows is no whole copy either.
    if (copied > size ||
        os.WriteTo(to, buffer.data(), read) != platform::kNoError)
      return false;
  }
  Facts facts;
  return copied == size && os.EndFileHere(to) == platform::kNoError &&
         WhileBusy([&] { return os.FlushHandle(to); }) == platform::kNoError &&
         FactsOf(to, facts) && facts.size == size;
}

// A file this run made through its own handle, which nobody else may open.
// Unless kept, it is removed through that handle however the scope is left,
// so that nothing another put under its name is ever removed.
class NewFile {
public:
  NewFile() = default;
  ~NewFile() { Discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // kErrorFileExists where anything stands under the name already.
  WinError Create(const std::string& path, std::uint32_t attributes,
                  bool temporary) {
    Discard();
    platform::Handle made = 0;
    WinError error = platform::Os().CreateNewFile(path.c_str(), attributes,
                                                  temporary, made);
    file_.Reset(error == platform::kNoError ? made : 0);
    kept_ = false;
    return error;
  }
  platform::Handle Get() const { return file_.Get(); }
  void Keep() { kept_ = true; }
  void Discard() {
    if (file_.Get() != 0 && !kept_)
      platform::Os().DeleteByHandle(file_.Get());
    file_.Close();
  }

private:
  OwnedHandle file_;
  bool kept_ = false;
};

// The pack's file, held for reading while it is placed (nobody may write it
// then) and read only through this handle.
struct Source {
  std::string path;
  OwnedHandle file;
  std::uint64_t size = 0;
};

// confined: the final path the source must have, in a run with raised
// rights.
bool OpenSource(const std::string& path, const ConfinedPaths* confined,
                Source& source) {
  source.path = path;
  platform::Handle held = 0;
  if (platform::Os().OpenToHold(path.c_str(), held) != platform::kNoError)
    return false;
  source.file.Reset(held);
  Facts facts;
  if (!(confined != nullptr ? IsAt(held, confined->source, facts)
                            : FactsOf(held, facts)) ||
      (facts.attributes & platform::kFileAttributeDirectory) != 0)
    return false;
  source.size = facts.size;
  return true;
}

// The final path a name has where it stands: its folder's final path
// followed by its own name, no link at the name.
bool WhereItStands(const std::string& path, std::string& final) {
  std::string full;
  std::string folderFinal;
  if (!platform::FullPathName(path, full) ||
      platform::FinalPathOf(platform::DirectoryPart(full), folderFinal) !=
          platform::kNoError)
    return false;
  final = FinalPathBelow(folderFinal, platform::NamePart(full));
  return true;
}

enum class Leftover { None, TooLong, Stays };

// Removes what a run ended mid-copy, or a power cut, left under path: only a
// plain file of one name that lies where it stands (judged as it: a link is
// never followed), emptyOnly where it must hold nothing, judged and removed
// through one handle. Anything else stays, and so does the name's file.
// judged: where the run with raised rights holds it must lie.
Leftover RemoveLeftover(const std::string& path, const std::string* judged,
                        bool emptyOnly) {
  platform::Platform& os = platform::Os();
  // A name Windows finds too long (Wine's limit is not Windows') is no
  // leftover.
  Entry seen = Look(path);
  if (seen.error == platform::kErrorFilenameExcedRange)
    return Leftover::TooLong;
  if (IsGone(seen.error))
    return Leftover::None;
  platform::Handle opened = 0;
  WinError error = os.OpenNameItself(path.c_str(), opened);
  if (IsGone(error))
    return Leftover::None;
  if (error != platform::kNoError)
    return Leftover::Stays;
  OwnedHandle file(opened);
  std::string where;
  Facts facts;
  if (judged != nullptr)
    where = *judged;
  else if (!WhereItStands(path, where))
    return Leftover::Stays;
  if (!IsAt(file.Get(), where, facts) || (emptyOnly && facts.size != 0) ||
      os.DeleteByHandle(file.Get()) != platform::kNoError)
    return Leftover::Stays;
  file.Close();
  // Still there where another holds it open: "delete pending".
  return IsGone(Look(path).error) ? Leftover::None : Leftover::Stays;
}

// One file's placement: where from, where to, and in a run with raised
// rights the final paths each must have (null in a run with the user's own
// rights).
struct Placement {
  std::string destination;
  std::string temporary;
  Entry old;
  // Whether an old file may be written over where it stands.
  bool mayWriteInPlace = true;
  const ConfinedPaths* confined = nullptr;
};

// Writes data (size bytes, a whole copy of this run's own) over the
// destination where it stands: for where the safe way is refused, a folder
// that lets the user change the file but not create one beside it, or a
// running Quillfen that holds the file open sharing write (a rename over an
// open file is refused whatever its share mode). Nothing is written unless
// the drive has room for what the new file needs beyond the old one, so
// that only a power cut can leave it cut short. A destination Windows'
// CopyFile would refuse is not written at all.
bool WriteInPlace(const Placement& at, platform::Handle data,
                  std::uint64_t size) {
  if (!at.mayWriteInPlace || !at.old.WritableInPlace())
    return false;
  platform::Platform& os = platform::Os();
  platform::Handle opened = 0;
  if (os.OpenToWrite(at.destination.c_str(), opened) != platform::kNoError)
    return false;
  OwnedHandle file(opened);
  Facts old;
  if (!(at.confined != nullptr
            ? IsAt(file.Get(), at.confined->destination, old)
            : FactsOf(file.Get(), old)))
    return false;
  std::string folder = platform::DirectoryPart(at.destination);
  std::uint64_t available = 0;
  if (os.FreeSpaceAt(folder.empty() ? "." : folder.c_str(), available) !=
          platform::kNoError ||
      (size > old.size && available < size - old.size))
    return false;
  // Emptied first, as CopyFile does: a file that another process has mapped
  // refuses that, before a byte of it has changed.
  return os.EndFileHere(file.Get()) == platform::kNoError &&
         CopyWhole(data, size, file.Get());
}

// A whole copy of the source in the user's temporary folder, for a write in
// place that has no checked temporary to read: made new, flushed, checked
// whole, and read through the handle that made it. Windows removes it when
// it is closed, a run that is killed too; a power cut may leave one.
bool MakeLocalCopy(Source& source, bool confined, NewFile& local) {
  char buffer[platform::kPathBuffer];
  std::uint32_t length =
      platform::Os().TempFolderPath(buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer)
    return false;
  std::string folder(buffer, length);
  std::string folderFinal;
  // With raised rights, never a system folder that the user's own
  // temporary folder was made to lead to.
  if (confined &&
      (platform::FinalPathOf(folder, folderFinal) != platform::kNoError ||
       IsSystemFinalPath(folderFinal)))
    return false;
  for (int tries = 0; tries < kLocalCopyTries; ++tries) {
    std::string random;
    if (!platform::RandomHex(kLocalCopyRandomBytes, random))
      return false;
    std::string name = kLocalCopyPrefix + random + kLocalCopySuffix;
    WinError error = local.Create(folder + name, 0, true);
    if (error == platform::kErrorFileExists)
      continue;
    // With raised rights it must lie in the folder as it was judged, like
    // any file this run reads.
    Facts made;
    return error == platform::kNoError &&
           (!confined ||
            IsAt(local.Get(), FinalPathBelow(folderFinal, name), made)) &&
           CopyWhole(source.file.Get(), source.size, local.Get());
  }
  return false;
}

bool InPlaceFromLocalCopy(const Placement& at, Source& source) {
  if (!at.mayWriteInPlace || !at.old.WritableInPlace())
    return false;
  NewFile local;
  return MakeLocalCopy(source, at.confined != nullptr, local) &&
         WriteInPlace(at, local.Get(), source.size);
}

// For a file that can have no temporary: its path or name would pass
// Windows' limits where the destination's does not, or it is a file this run
// installs too. Made new where nothing is there, or written in place over an
// old file that a plain copy may overwrite.
bool PlaceDirectly(const Placement& at, Source& source) {
  if (at.old.Exists())
    return InPlaceFromLocalCopy(at, source);
  if (!IsGone(at.old.error))
    return false;
  if (at.confined != nullptr) {
    NewFile made;
    Facts facts;
    if (made.Create(at.destination, 0, false) != platform::kNoError ||
        !IsAt(made.Get(), at.confined->destination, facts) ||
        !CopyWhole(source.file.Get(), source.size, made.Get()))
      return false;
    made.Keep();
    return true;
  }
  // A name that turned up since it was looked at is not written into.
  const std::string& destination = at.destination;
  if (platform::Os().CopyFileTo(source.path.c_str(), destination.c_str(),
                                true) != platform::kNoError)
    return false;
  // Made by this copy: removed unless whole.
  SetAttributes(destination, 0);
  Flush(destination);
  if (WholeByName(destination, source.size))
    return true;
  Remove(destination);
  return false;
}

// With raised rights: the temporary made new through a handle, held to the
// judged folder before its first byte and again before the rename, written
// from the judged source's handle and renamed through its own handle, so
// that a link re-pointed at any moment leads no write elsewhere.
bool PlaceThroughHandles(const Placement& at, Source& source) {
  NewFile temporary;
  WinError error = temporary.Create(at.temporary, at.old.HiddenOrSystem(),
                                    false);
  if (error == platform::kErrorAccessDenied && at.old.IsFile())
    return InPlaceFromLocalCopy(at, source);
  if (error == platform::kErrorFilenameExcedRange)
    return PlaceDirectly(at, source);
  Facts facts;
  if (error != platform::kNoError ||
      !IsAt(temporary.Get(), at.confined->temporary, facts) ||
      !CopyWhole(source.file.Get(), source.size, temporary.Get()) ||
      !IsAt(temporary.Get(), at.confined->temporary, facts))
    return false;
  // Read whole: the pack's file is let go, so that a pack unpacked into
  // Quillfen's own folder is not held by this run against its own rename.
  source.file.Close();
  // To the destination's final path as judged: each folder on it is a real
  // one, and none can be renamed away while the temporary in it is open.
  const std::string& destination = at.confined->destination;
  error = WhileBusy([&] {
    return platform::Os().RenameHandle(temporary.Get(), destination.c_str(),
                                       true);
  });
  // Where the rename took it is asked of the file itself: one shown to lie
  // elsewhere is taken away again. An answer not to be had is no reason to
  // take away the file that has just replaced the old one.
  if (error == platform::kNoError) {
    std::string landed;
    if (platform::FinalPathOfOpen(temporary.Get(), landed) ==
            platform::kNoError &&
        !platform::SameName(landed, destination))
      return false;
    temporary.Keep();
    return true;
  }
  // The temporary is whole: the write in place reads it, then it goes.
  return at.old.IsFile() && IsRefusal(error) &&
         WriteInPlace(at, temporary.Get(), source.size);
}

// The rename refused: the checked temporary is the whole copy the write in
// place reads; it goes afterwards, whatever the write gave.
bool InPlaceFromTemporary(const Placement& at, std::uint64_t size) {
  bool placed = false;
  platform::Handle held = 0;
  if (platform::Os().OpenToHold(at.temporary.c_str(), held) ==
      platform::kNoError) {
    OwnedHandle temporary(held);
    Facts facts;
    placed = FactsOf(held, facts) && facts.size == size &&
             WriteInPlace(at, held, size);
  }
  Remove(at.temporary);
  return placed;
}

// With the user's own rights: the temporary made by CopyFileA, which fails
// where anything stands under the name, then renamed by MoveFileExA.
bool PlaceByNames(const Placement& at, Source& source) {
  platform::Platform& os = platform::Os();
  WinError error =
      os.CopyFileTo(source.path.c_str(), at.temporary.c_str(), true);
  // A name that turned up since the leftover went is not this run's: never
  // written into, never removed.
  if (IsTaken(error))
    return false;
  if (error == platform::kNoError) {
    // Hidden and system set before the flush, so that the rename brings them.
    error = SetAttributes(at.temporary, at.old.HiddenOrSystem());
    if (error == platform::kNoError)
      error = Flush(at.temporary);
    if (error == platform::kNoError && !WholeByName(at.temporary, source.size)) {
      // Short or long: a failed copy, never one for in place.
      Remove(at.temporary);
      return false;
    }
    if (error == platform::kNoError) {
      // The pack's file is let go (a pack unpacked into Quillfen's folder
      // would hold the destination). Without MOVEFILE_COPY_ALLOWED the
      // rename never falls back to a copy, which could again leave the
      // destination half written.
      source.file.Close();
      error = WhileBusy([&] {
        return os.MoveFileTo(at.temporary.c_str(), at.destination.c_str(),
                             platform::kMoveFileReplaceExisting |
                                 platform::kMoveFileWriteThrough);
      });
      if (error == platform::kNoError)
        return true;
      if (at.old.IsFile() && IsRefusal(error))
        return InPlaceFromTemporary(at, source.size);
    }
  } else if (at.old.IsFile() && error == platform::kErrorAccessDenied) {
    return InPlaceFromLocalCopy(at, source);
  }
  if (error == platform::kErrorFilenameExcedRange)
    return PlaceDirectly(at, source);
  Remove(at.temporary);
  return false;
}

// The new file is written beside the old one, made durable, checked whole,
// and renamed over it only then, so that after any failure, and after a power
// cut, the destination holds the old file or the whole new one.
bool PlaceFile(const std::string& sourcePath, const std::string& destination,
               const ConfinedPaths* confined) {
  if (platform::PastPathLimits(destination))
    return false;
  Source source;
  if (!OpenSource(sourcePath, confined, source))
    return false;
  Placement at;
  at.destination = destination;
  at.temporary = destination + kTemporarySuffix;
  at.confined = confined;
  at.mayWriteInPlace = confined == nullptr || confined->inPlace;
  if (platform::PastPathLimits(at.temporary) || IsPackName(at.temporary)) {
    at.old = Look(destination);
    return PlaceDirectly(at, source);
  }
  // Left by a run that was ended mid-copy, or by a power cut.
  Leftover left = RemoveLeftover(
      at.temporary, confined != nullptr ? &confined->temporary : nullptr,
      false);
  if (left == Leftover::Stays)
    return false;
  at.old = Look(destination);
  if (left == Leftover::TooLong)
    return PlaceDirectly(at, source);
  // Windows refuses to replace a read-only file. Refused here, before
  // anything is written, and alike where the rename would not refuse it
  // (Wine run as root).
  if (at.old.IsReadOnly())
    return false;
  return confined != nullptr ? PlaceThroughHandles(at, source)
                             : PlaceByNames(at, source);
}

} // namespace

bool PackFolder(std::string& folder) {
  std::string ownPath;
  std::string fullPath;
  if (!platform::OwnExecutablePath(ownPath) ||
      !platform::FullPathName(ownPath, fullPath))
    return false;
  folder = platform::DirectoryPart(fullPath);
  return true;
}

bool CopyToProgramDir(const std::string& name, const JudgedFolders* judged) {
  // Directory parts keep their trailing delimiter, so names are appended as
  // they are.
  std::string destination = platform::DirectoryPart(ProgramExePath) + name;
  std::string packDir;
  if (!PackFolder(packDir))
    return false;
  std::string source = packDir + name;
  if (judged == nullptr)
    return PlaceFile(source, destination, nullptr);
  // With an administrator's rights a name must not reach further than the
  // user's own rights would have: nothing outside the two folders.
  ConfinedPaths paths;
  return MayPlaceConfined(name, source, destination, *judged, paths) &&
         PlaceFile(source, destination, &paths);
}

bool ProgramDirNeedsAdministrator() {
  platform::Platform& os = platform::Os();
  // A fixed name beside the language file's, made new and deleted when
  // closed, by Windows even if the process is killed. One left by a power
  // cut is empty, as the probe writes nothing; anything else under its name
  // (a file of the pack's, one with bytes, a folder, a link) stays, and the
  // answer is unknown.
  std::string programDir = platform::DirectoryPart(ProgramExePath);
  std::string probe = programDir + kProbeName;
  if (IsPackName(probe)
          ? !IsGone(Look(probe).error)
          : RemoveLeftover(probe, nullptr, true) != Leftover::None)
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
