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
#include "tests/fuzz/FuzzCheck.h"

#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  constexpr const char* kKey = "Software\\Omvek\\Quillfen";
  constexpr const char* kName = "EXE Path";
  Reader in(bytes, size);
  const std::uint32_t flags = in.Take(1);
  const bool missing = (flags & 0x01u) != 0;
  const bool deleted = (flags & 0x02u) != 0;
  const bool resized = (flags & 0x04u) != 0;
  const std::uint32_t type = in.Take(4);
  const std::uint32_t reportedSize = resized ? in.Take(2) : 0;
  const std::uint32_t typeAtRead = (flags & 0x08u) != 0 ? in.Take(4) : type;
  const std::vector<unsigned char> data(in.Rest(), in.Rest() + in.RestSize());

  fake::FakePlatform os;
  os.AddKey(kKey);
  if (!missing)
    os.SetValue(kKey, kName, type, data);
  if (resized)
    os.reportedSize = reportedSize;
  os.beforeDataQuery = [&](fake::FakePlatform& self) {
    if (deleted)
      self.DeleteValue(kKey, kName);
    else
      self.SetValue(kKey, kName, typeAtRead, data);
  };

  // What the read must give: empty when the size cannot be had or is 0; data
  // that outgrew the size asked for is read once more, whole; the type is
  // judged as the data query reports it.
  const std::size_t sizeAtQuery = resized ? reportedSize : data.size();
  const bool sized = !missing && sizeAtQuery != 0;
  const bool outgrown = sized && !deleted && data.size() > sizeAtQuery;
  Outcome expected = Outcome::String;
  std::string expectedText;
  if (sized) {
    if (deleted)
      expected = Outcome::FailedToGetData;
    else if (typeAtRead != platform::kRegSz &&
             typeAtRead != platform::kRegExpandSz)
      expected = Outcome::InvalidType;
    else
      for (unsigned char c : data) {
        if (c == 0)
          break;
        expectedText.push_back(static_cast<char>(c));
      }
  }

  fake::Installed installed(os);
  {
    platform::TRegistry registry(platform::kKeyRead);
    FUZZ_CHECK(registry.OpenKey("\\Software\\Omvek\\Quillfen"));
    try {
      const std::string text = registry.ReadString(kName);
      FUZZ_CHECK(expected == Outcome::String);
      FUZZ_CHECK(text == expectedText);
      FUZZ_CHECK(text.find('\0') == std::string::npos);
      FUZZ_CHECK(text.size() <= data.size());
    } catch (const platform::ERegistryException& e) {
      const std::string& message = e.Message();
      FUZZ_CHECK(message == (expected == Outcome::FailedToGetData
                                 ? "Failed to get data for 'EXE Path'"
                                 : expected == Outcome::InvalidType
                                       ? "Invalid data type for 'EXE Path'"
                                       : "(no error)"));
      FUZZ_CHECK(std::string(e.what()) == message);
    }
    // One size query, then one data query into a buffer of exactly that
    // size; after "more data" one more of each, the buffer with room for
    // any ANSI form of a string the data's size: 3 bytes a UTF-16 unit
    // (the size halved, rounded up) and the NUL.
    std::vector<std::uint32_t> buffers;
    for (const fake::QueryCall& query : os.Queries())
      if (query.withData)
        buffers.push_back(query.bufferSize);
    FUZZ_CHECK(os.Queries().size() == (outgrown ? 4u : sized ? 2u : 1u));
    FUZZ_CHECK(buffers.size() == (outgrown ? 2u : sized ? 1u : 0u));
    const std::size_t retry = 3 * ((data.size() + 1) / 2) + 1;
    FUZZ_CHECK(!sized || buffers.back() == (outgrown ? retry : sizeAtQuery));
  }
  FUZZ_CHECK(os.OpenKeyCount() == 0);
  return 0;
}
