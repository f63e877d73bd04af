// The command-line split on arbitrary bytes.
#include "tests/fuzz/FuzzCheck.h"

#include "installer/Elevation.h"
#include "platform/CommandLine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool IsSeparator(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// The folder the prompt was asked for, as the first run passes it: with its
// trailing backslash, which the program's own split keeps.
constexpr const char* kFolder = "C:\\Program Files\\Quillfen\\";

// What the run started with raised rights is given: its own path, the
// marker with its channel's token, then the folder and the arguments joined.
std::string ElevatedLine(const std::vector<std::string>& arguments) {
  std::string line = "\"C:\\Program Files\\langinst.exe\" ";
  line += kElevatedMarker;
  line += "?0123456789abcdef0123456789abcdef";
  std::vector<std::string> passed = {kFolder};
  passed.insert(passed.end(), arguments.begin(), arguments.end());
  line += " " + platform::JoinArguments(passed);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(bytes), size);
  fake::FakePlatform os;
  os.commandLine = line;
  fake::Installed installed(os);

  const std::vector<std::string> arguments = platform::SplitArguments(line);
  const bool quoted = line.find('"') != std::string::npos;

  // Every argument byte is an input byte, in input order: nothing repeated,
  // reordered or made up.
  std::size_t at = 0;
  std::size_t total = 0;
  for (const std::string& argument : arguments) {
    FUZZ_CHECK(!argument.empty());
    FUZZ_CHECK(argument.find('"') == std::string::npos);
    total += argument.size();
    for (char c : argument) {
      FUZZ_CHECK(quoted || !IsSeparator(static_cast<unsigned char>(c)));
      while (at < line.size() && line[at] != c)
        ++at;
      FUZZ_CHECK(at < line.size());
      ++at;
    }
  }
  FUZZ_CHECK(total <= line.size());

  // Without quotes the arguments are the runs of non-separators, the first
  // (the program's name) left out.
  if (!quoted) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || IsSeparator(static_cast<unsigned char>(line[i]))) {
        if (i > start)
          words.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    if (!words.empty())
      words.erase(words.begin());
    FUZZ_CHECK(words == arguments);
  }

  // The run started with raised rights gets the marker first and, less the
  // marker and the folder, the same list, whatever separators and
  // backslashes it holds; the folder is the one passed.
  std::vector<std::string> elevated =
      platform::SplitArguments(ElevatedLine(arguments));
  FUZZ_CHECK(TakeElevatedMarker(elevated));
  FUZZ_CHECK(elevated == arguments);
  FUZZ_CHECK(IsPromptedFolder(kFolder));
  ReportElevatedOutcome(0);
  FUZZ_CHECK(platform::SplitArguments(platform::JoinArguments(arguments)) ==
             std::vector<std::string>(arguments.begin() +
                                          (arguments.empty() ? 0 : 1),
                                      arguments.end()));

  // The process's own arguments are the same split of GetCommandLineA.
  FUZZ_CHECK(platform::Arguments() == arguments);
  return 0;
}
