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

// The words as a command line, without the program's name, that
// SplitArguments (after a program's name) gives back as the same words: each
// word quoted, since no word it gives holds a double quote. Empty words are
// left out, as the split drops them.
std::string JoinArguments(const std::vector<std::string>& words);

// The arguments of this process's command line, in order. Split once by the
// caller: a pack may name hundreds of files.
std::vector<std::string> Arguments();

} // namespace platform

#endif
