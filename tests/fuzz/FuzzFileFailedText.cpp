// The per-file failure text for an argument of arbitrary bytes, and its way
// into the message box.
#include "FuzzPlatform.h"

#include "installer/Notices.h"
#include "platform/UpperCase.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string argument(reinterpret_cast<const char*>(bytes), size);
  fuzz::FuzzPlatform os;
  fuzz::Installed installed(os);

  // Only a-z change, each to its capital; every other byte stays.
  const std::string upper = platform::AsciiUpperCase(argument);
  FUZZ_CHECK(upper.size() == argument.size());
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char in = bytes[i];
    const unsigned char out = static_cast<unsigned char>(upper[i]);
    if (in >= 'a' && in <= 'z')
      FUZZ_CHECK(out == in - 0x20);
    else
      FUZZ_CHECK(out == in);
  }

  const std::string text = FileFailedText(argument);
  const std::string expected =
      std::string("Cannot copy the file ") + upper +
      " into the program directory.\r\r"
      "Make sure you have access rights to create files there and\r"
      "the file " +
      upper + " is not write-protected";
  FUZZ_CHECK(text == expected);

  // The box gets the text as a C string: up to the first NUL of the argument.
  ShowNotice(text, NoticeKind::Error);
  FUZZ_CHECK(os.boxes == 1);
  FUZZ_CHECK(os.boxText == text.substr(0, text.find('\0')));
  FUZZ_CHECK(os.boxCaption == "Quillfen Language Installer");
  FUZZ_CHECK(os.boxStyle == (platform::kMbOk | platform::kMbIconError));
  return 0;
}
