// Administrator's rights on demand: where Quillfen's folder refuses new files
// to an administrator whose rights are not yet raised, the installer starts
// itself again with them (the consent prompt) and passes that run's outcome on.
#ifndef QLI_INSTALLER_ELEVATION_H
#define QLI_INSTALLER_ELEVATION_H

#include <string>
#include <vector>

// The first argument of the run started with raised rights, reserved: it
// holds a "?", which no file name can, and nobody types it by accident.
constexpr const char* kElevatedMarker =
    "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70";

// Removes the marker when it is the very first argument; true when it was.
bool TakeElevatedMarker(std::vector<std::string>& arguments);

// Where the process's rights are an administrator's, limited, and the
// program folder refuses new files: starts the installer's own executable
// with raised rights and arguments, waits for it, and gives its exit code:
// true. False where the run goes on here as it would without this: no need,
// or the user declined, or the start failed.
bool RunElevated(const std::vector<std::string>& arguments, int& exitCode);

#endif
