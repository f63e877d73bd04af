// The per-file failure text for an argument of arbitrary bytes, and its way
// into the message box. The first byte picks the ANSI code page's lead bytes:
// none (single-byte) or Shift-JIS; the rest is the argument.
#include "tests/fuzz/FuzzCheck.h"

#include "installer/Notices.h"
#include "platform/UpperCase.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  fake::FakePlatform os;
  if (bytes[0] % 2 != 0)
    os.UseShiftJis();
  fake::Installed installed(os);
  const std::string argument(reinterpret_cast<const char*>(bytes + 1),
                             size - 1);

  // Only a-z change, each to its capital, and not as the second byte of a
  // double-byte character; every other byte stays.
  const std::string upper = platform::AsciiUpperCase(argument);
  FUZZ_CHECK(upper.size() == argument.size());
  bool trail = false;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const unsigned char in = static_cast<unsigned char>(argument[i]);
    const unsigned char out = static_cast<unsigned char>(upper[i]);
    if (!trail && in >= 'a' && in <= 'z')
      FUZZ_CHECK(out == in - 0x20);
    else
      FUZZ_CHECK(out == in);
    trail = !trail && os.leadBytes[in];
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
  FUZZ_CHECK(os.Boxes().size() == 1);
  const fake::MessageBoxCall& box = os.Boxes()[0];
  FUZZ_CHECK(box.text == text.substr(0, text.find('\0')));
  FUZZ_CHECK(box.caption == "Quillfen Language Installer");
  FUZZ_CHECK(box.style == (platform::kMbOk | platform::kMbIconError));
  return 0;
}
