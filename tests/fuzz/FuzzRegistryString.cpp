// Reading "EXE Path" as a string when the value holds arbitrary data of an
// arbitrary type, and may change between the size query and the data query.
//
// Input: a flags byte, then the type (4 bytes, little-endian), then the
// optional fields the flags ask for, then the data; bytes missing at the end
// read as 0.
//   flag 0x01  the size query fails (no such value)
//   flag 0x02  the data query fails (value deleted in between)
//   flag 0x04  the size query reports the next 2 bytes (LE) as the size,
//              not the data's own size (value rewritten in between)
//   flag 0x08  the data query reports the next 4 bytes (LE) as the type
#include "FuzzPlatform.h"

#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class Reader {
public:
  Reader(const std::uint8_t* bytes, std::size_t size)
      : bytes_(bytes), size_(size) {}
  std::uint32_t Take(int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      std::uint32_t b = at_ < size_ ? bytes_[at_] : 0u;
      if (at_ < size_)
        ++at_;
      v |= b << (8 * i);
    }
    return v;
  }
  const std::uint8_t* Rest() const { return bytes_ + at_; }
  std::size_t RestSize() const { return size_ - at_; }

private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum class Outcome { String, FailedToGetData, InvalidType };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  Reader in(bytes, size);
  const std::uint32_t flags = in.Take(1);
  fuzz::FuzzPlatform os;
  fuzz::FuzzPlatform::RegValue& value = os.value;
  value.sizeQueryFails = (flags & 0x01u) != 0;
  value.dataQueryFails = (flags & 0x02u) != 0;
  value.typeAtQuery = in.Take(4);
  const bool resized = (flags & 0x04u) != 0;
  const std::uint32_t reportedSize = resized ? in.Take(2) : 0;
  value.typeAtRead = (flags & 0x08u) != 0 ? in.Take(4) : value.typeAtQuery;
  value.data.assign(in.Rest(), in.Rest() + in.RestSize());
  value.sizeAtQuery =
      resized ? reportedSize : static_cast<std::uint32_t>(value.data.size());

  // What the read must give: empty when the size cannot be had or is 0; data
  // that outgrew the size asked for is read once more at the size the
  // refused read reported; the type is judged as the data query reports it.
  Outcome expected = Outcome::String;
  std::string expectedText;
  const bool sized = !value.sizeQueryFails && value.sizeAtQuery != 0;
  const bool outgrown = sized && !value.dataQueryFails &&
                        value.data.size() > value.sizeAtQuery;
  if (sized) {
    if (value.dataQueryFails)
      expected = Outcome::FailedToGetData;
    else if (value.typeAtRead != platform::kRegSz &&
             value.typeAtRead != platform::kRegExpandSz)
      expected = Outcome::InvalidType;
    else
      for (unsigned char c : value.data) {
        if (c == 0)
          break;
        expectedText.push_back(static_cast<char>(c));
      }
  }

  fuzz::Installed installed(os);
  {
    platform::TRegistry registry(platform::kKeyRead);
    FUZZ_CHECK(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
    try {
      const std::string text = registry.ReadString("EXE Path");
      FUZZ_CHECK(expected == Outcome::String);
      FUZZ_CHECK(text == expectedText);
      FUZZ_CHECK(text.find('\0') == std::string::npos);
      FUZZ_CHECK(text.size() <= value.data.size());
    } catch (const platform::ERegistryException& e) {
      const std::string& message = e.Message();
      FUZZ_CHECK(message == "Failed to get data for 'EXE Path'" ||
                 message == "Invalid data type for 'EXE Path'");
      FUZZ_CHECK(message == (expected == Outcome::FailedToGetData
                                 ? "Failed to get data for 'EXE Path'"
                                 : expected == Outcome::InvalidType
                                       ? "Invalid data type for 'EXE Path'"
                                       : "(no error)"));
      FUZZ_CHECK(std::string(e.what()) == message);
    }
    // One size query, then one data query into a buffer of exactly that
    // size; after "more data" one more of each, the buffer as large as the
    // data.
    FUZZ_CHECK(os.queries == (outgrown ? 4 : sized ? 2 : 1));
    FUZZ_CHECK(os.dataQueries == (outgrown ? 2 : sized ? 1 : 0));
    const std::size_t lastBuffer =
        outgrown ? value.data.size() : value.sizeAtQuery;
    FUZZ_CHECK(!sized || os.dataBufferSize == lastBuffer);
  }
  FUZZ_CHECK(os.openKeys == 0);
  return 0;
}
