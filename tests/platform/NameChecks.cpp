// GetFileAttributesExA, MultiByteToWideChar and the ordinal comparison
// through the layer: the whole 64-bit size and the attributes as Windows
// keeps them (hidden and system too, which Wine keeps in an extended
// attribute), the UTF-16 form in the system's code page (932 in this suite),
// and names compared as the file system compares them. Only the lengths
// handed over are read: each input is followed by bytes that would change
// the answer.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace check {
namespace {

using platform::Platform;
using platform::WinError;

// A file of size bytes, written as a sparse end where size is large.
bool MakeFile(const std::string& path, std::uint64_t size,
              DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != FALSE &&
            SetEndOfFile(file) != FALSE;
  CloseHandle(file);
  // Windows adds nothing to what is set, but a file made normal may come
  // back with archive only.
  return ok && SetFileAttributesA(path.c_str(), attributes) != FALSE &&
         (GetFileAttributesA(path.c_str()) & attributes) == attributes;
}

void SizeChecks(Platform& os, Report& report, const std::string& folder) {
  const std::string file = folder + "\\sized.bin";
  const std::string big = folder + "\\big.bin";
  const std::uint64_t kBig = (std::uint64_t{5} << 32) + 3;
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t size;     // made with this size first, unless kNoFile
    DWORD made;             // the attributes it is made with
    WinError want;
    std::uint64_t wantSize;
    std::uint32_t set;      // attribute bits that must be set
  };
  constexpr std::uint64_t kNoFile = ~std::uint64_t{0};
  // 256 + 5 characters: past MAX_PATH less its NUL.
  const std::string tooLong = "C:\\" + std::string(254, 'p') + "~new";
  const Case cases[] = {
      {"size: a file of 13 bytes", file, 13, FILE_ATTRIBUTE_ARCHIVE, 0, 13,
       FILE_ATTRIBUTE_ARCHIVE},
      {"size: an empty file", file, 0, FILE_ATTRIBUTE_ARCHIVE, 0, 0, 0},
      {"size: 5 GiB and 3 bytes, the high half too", big, kBig,
       FILE_ATTRIBUTE_ARCHIVE, 0, kBig, 0},
      {"size: hidden and system kept", file, 7,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, 7,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"size: a folder", folder, kNoFile, 0, 0, 0, FILE_ATTRIBUTE_DIRECTORY},
      {"size: a missing file", folder + "\\none.bin", kNoFile, 0, 2, 0, 0},
      {"size: a file in a missing folder", folder + "\\none\\a.bin", kNoFile,
       0, 3, 0, 0},
      {"size: a path of 261 characters", tooLong, kNoFile, 0, 206, 0, 0},
  };
  for (const Case& c : cases) {
    Faults faults;
    if (c.size != kNoFile)
      faults.Expect(MakeFile(c.path, c.size, c.made),
                    "cannot make the file with its attributes");
    std::uint32_t attributes = 0x12345678u;
    std::uint64_t size = 0x1234567812345678u;
    WinError error = os.FileAttributesAndSize(c.path.c_str(), attributes, size);
    faults.Equal("error", error, c.want);
    if (c.want != 0) {
      faults.Equal("attributes", attributes, platform::kInvalidFileAttributes);
    } else {
      faults.Equal("size", size, c.wantSize);
      faults.Expect((attributes & c.set) == c.set,
                    "attributes " + std::to_string(attributes));
    }
    report.Result(c.name, faults);
  }
  for (const std::string& path : {file, big}) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

std::string Units(const std::u16string& wide) {
  std::string text;
  for (char16_t unit : wide)
    text += (text.empty() ? "" : " ") + std::to_string(unit);
  return text;
}

void WideChecks(Platform& os, Report& report) {
  struct Case {
    const char* name;
    std::string text;
    bool converts;
    std::u16string wide;
  };
  // Each text is cut from a longer one: the rest must not be read.
  const std::string tail = "tail\x93";
  const Case cases[] = {
      {"wide: empty", std::string(tail, 0, 0), true, u""},
      {"wide: ASCII", std::string("a.dat~new" + tail, 0, 9), true,
       u"a.dat~new"},
      {"wide: an embedded NUL is a unit", std::string("a\0b", 3), true,
       std::u16string(u"a\0b", 3)},
      // U+65E5 U+672C in code page 932: two bytes, one unit each.
      {"wide: double-byte characters", std::string("\x93\xFA\x96\x7B" + tail, 0, 4),
       true, u"\u65E5\u672C"},
      // A trail byte that is a backslash in ASCII.
      {"wide: 0x5C as a trail byte", "\x95\x5C", true, u"\u8868"},
      {"wide: a lead byte without its trail", std::string("a\x93" + tail, 0, 2),
       false, u""},
  };
  for (const Case& c : cases) {
    Faults faults;
    std::u16string wide = u"scribble";
    bool converts = os.WideOf(c.text, wide);
    faults.Expect(converts == c.converts,
                  converts ? "converts" : "does not convert");
    if (c.converts)
      faults.Equal("units", Units(wide), Units(c.wide));
    report.Result(c.name, faults);
  }
}

void CompareChecks(Platform& os, Report& report) {
  struct Case {
    const char* name;
    std::u16string a;
    std::size_t aLength;
    std::u16string b;
    std::size_t bLength;
    bool same;
  };
  const Case cases[] = {
      {"same name: ASCII in another case", u"a.dat~new", 9, u"A.DAT~NEW", 9,
       true},
      {"same name: Latin-1 in another case", u"\u00E4.dat", 5, u"\u00C4.DAT",
       5, true},
      {"same name: Greek in another case", u"\u03B1\u03B2", 2, u"\u0391\u0392",
       2, true},
      {"same name: Cyrillic in another case", u"\u0436", 1, u"\u0416", 1,
       true},
      {"same name: different letters", u"a.dat", 5, u"b.dat", 5, false},
      {"same name: one a prefix of the other", u"a.dat", 5, u"a.dat~new", 9,
       false},
      // Ordinal: no expansion, no Turkish rule, no width folding.
      {"same name: sharp s is not SS", u"\u00DF", 1, u"SS", 2, false},
      {"same name: dotted capital I is not i", u"i", 1, u"\u0130", 1, false},
      {"same name: full-width a is not a", u"\uFF41", 1, u"a", 1, false},
      // Only the lengths told are compared.
      {"same name: only the told lengths", u"a.datX", 5, u"A.DATY", 5, true},
      {"same name: a told length shorter", u"a.dat~new", 5, u"a.dat", 5,
       true},
  };
  for (const Case& c : cases) {
    Faults faults;
    bool same =
        os.SameWideIgnoringCase(c.a.data(), c.aLength, c.b.data(), c.bLength);
    faults.Expect(same == c.same, same ? "the same" : "not the same");
    report.Result(c.name, faults);
  }
}

} // namespace

void NameChecks(Platform& os, Report& report, const std::string& folder) {
  SizeChecks(os, report, folder);
  WideChecks(os, report);
  CompareChecks(os, report);
}

} // namespace check
