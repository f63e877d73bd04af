#include "platform/CommandLine.h"

#include "platform/Platform.h"

namespace platform {
namespace {

bool IsSeparator(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// Reads the word that starts at or after pos; pos ends just past it.
// Returns false when only separators were left.
bool NextWord(const std::string& line, std::size_t& pos, std::string& word) {
  while (pos < line.size() && IsSeparator(static_cast<unsigned char>(line[pos])))
    ++pos;
  if (pos >= line.size())
    return false;
  word.clear();
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(line[pos]);
    if (c == '"')
      quoted = !quoted;
    else if (!quoted && IsSeparator(c))
      break;
    else
      word.push_back(static_cast<char>(c));
  }
  return true;
}

} // namespace

std::vector<std::string> SplitArguments(const std::string& commandLine) {
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  std::string word;
  if (!NextWord(commandLine, pos, word))
    return arguments;
  while (NextWord(commandLine, pos, word))
    if (!word.empty())
      arguments.push_back(word);
  return arguments;
}

std::string JoinArguments(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (word.empty())
      continue;
    if (!line.empty())
      line += ' ';
    line += '"' + word + '"';
  }
  return line;
}

std::vector<std::string> Arguments() {
  return SplitArguments(Os().RawCommandLine());
}

} // namespace platform
