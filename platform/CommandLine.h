// The program's arguments, split by the program's own rule rather than the C
// run-time's: bytes 0x01-0x20 separate; a double quote opens a stretch, ended
// by the next one or the end of the line, in which separators are ordinary;
// the quotes themselves are dropped; a backslash is an ordinary byte.
#ifndef QLI_PLATFORM_COMMANDLINE_H
#define QLI_PLATFORM_COMMANDLINE_H

#include <string>
#include <vector>

namespace platform {

// The arguments of a whole command line, the program's own name (the first
// word, whatever it holds) left out, and words that come out empty dropped.
std::vector<std::string> SplitArguments(const std::string& commandLine);

// The arguments of this process's command line, in order. Split once by the
// caller: a pack may name hundreds of files.
std::vector<std::string> Arguments();

} // namespace platform

#endif
