// The files this run installs, by their full paths in Quillfen's folder. None
// of them may be taken for another file's temporary or leftover: a pack may
// well hold "a.dat" and "a.dat~new".
#ifndef QLI_INSTALLER_PACKNAMES_H
#define QLI_INSTALLER_PACKNAMES_H

#include <string>
#include <vector>

// Takes the run's names (those of its command line; QUILLFEN.LNG is added)
// as destinations in the folder of ProgramExePath. Called once Quillfen is
// found, before anything in its folder is touched.
void RememberPackNames(const std::vector<std::string>& names);
// Forgets them (the end of a run, a test).
void ForgetPackNames();

// Whether path is one this run installs: the same full path, compared as
// Windows compares names, so "a.dat~new.", ".\a.dat~new" and
// "sub\..\a.dat~new" are all "a.dat~new".
bool IsPackName(const std::string& path);

#endif
