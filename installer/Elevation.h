// Administrator's rights on demand: where Quillfen's folder needs them and
// the user is an administrator whose rights are not yet raised, the
// installer starts itself again with them (the consent prompt) and passes
// that run's outcome on.
#ifndef QLI_INSTALLER_ELEVATION_H
#define QLI_INSTALLER_ELEVATION_H

#include "platform/OwnedHandle.h"

#include <string>
#include <vector>

// The first argument of the run started with raised rights, reserved: it
// holds a "?", which no file name can, and nobody types it by accident. The
// run that starts it appends "?" and the token of the channel its outcome
// goes back through.
constexpr const char* kElevatedMarker =
    "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70";

// Removes the marker when it is the very first argument, keeping its token
// for ReportElevatedOutcome; true when it was. Where a token came, the
// argument after the marker is the program folder the prompt was asked for,
// and is removed too.
bool TakeElevatedMarker(std::vector<std::string>& arguments);

// Whether folder (the program folder as this run reads it) is the one the
// prompt was asked for: always for the bare marker, which no prompt starts;
// never for a token that came without a folder. Compared as Windows compares
// names.
bool IsPromptedFolder(const std::string& folder);

// Tells the run that started this one its exit code, where it asked for it.
void ReportElevatedOutcome(int exitCode);

// The installer's own executable, held open from a run's start until it
// knows whether it starts itself again: while held, nobody can rename or
// write it, so the program the consent prompt starts is the one the user
// started.
class HeldImage {
public:
  HeldImage();
  // Empty where the executable could not be held.
  const std::string& Path() const { return path_; }
  void Release();

private:
  std::string path_;
  platform::OwnedHandle file_;
};

// Where the process's rights are an administrator's, limited, and the
// program folder needs more (and is no system folder): starts the held
// executable with raised rights and arguments, lets it go, waits for that
// run and gives the outcome it reported (kExitLanguageFileFailed where it
// reported none): true. False where the run goes on here as it would
// without this: no need, or the user declined, or the start failed.
bool RunElevated(const std::vector<std::string>& arguments, HeldImage& image,
                 int& exitCode);

#endif
