#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace check {

void Faults::Expect(bool ok, const std::string& what) {
  if (ok)
    return;
  if (!text_.empty())
    text_ += "; ";
  text_ += what;
}

void Faults::Equal(const char* what, std::uint64_t got, std::uint64_t want) {
  Expect(got == want, std::string(what) + " " + std::to_string(got) + ", not " +
                          std::to_string(want));
}

void Faults::Equal(const char* what, const std::string& got,
                   const std::string& want) {
  Expect(got == want, std::string(what) + " \"" + Printable(got) +
                          "\", not \"" + Printable(want) + "\"");
}

void Report::Result(const std::string& name, const Faults& faults) {
  if (faults.Empty()) {
    ++passed_;
    std::printf("PASS %s\n", name.c_str());
  } else {
    ++failed_;
    std::printf("FAIL %s: %s\n", name.c_str(), faults.Text().c_str());
  }
  std::fflush(stdout);
}

bool Report::Summary() {
  std::printf("%d passed, %d failed\n", passed_, failed_);
  std::fflush(stdout);
  return failed_ == 0;
}

GuardedBuffer::GuardedBuffer(std::uint32_t size)
    : bytes_(size + kGuardBytes, kFill), size_(size) {}

std::string GuardedBuffer::Text(std::uint32_t count) const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), count);
}

void GuardedBuffer::CheckGuards(Faults& faults) const {
  for (std::uint32_t i = size_; i < bytes_.size(); ++i) {
    if (bytes_[i] != kFill) {
      faults.Expect(false, "guard byte " + std::to_string(i - size_) +
                               " written (the call was told " +
                               std::to_string(size_) + ")");
      return;
    }
  }
}

void GuardedBuffer::CheckUntouched(Faults& faults) const {
  for (std::uint32_t i = 0; i < size_; ++i) {
    if (bytes_[i] != kFill) {
      faults.Expect(false,
                    "byte " + std::to_string(i) + " of the buffer written");
      return;
    }
  }
}

std::string Printable(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xFu];
    }
  }
  return out;
}

bool WriteWhole(const std::string& path, const std::string& content) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                      &written, nullptr);
  FILETIME old{0x2A3B4C00u, 0x01C00000u};
  BOOL timed = SetFileTime(file, nullptr, nullptr, &old);
  CloseHandle(file);
  return ok != FALSE && timed != FALSE && written == content.size();
}

std::string ReadWhole(const std::string& path, std::uint32_t share) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::string content;
  if (file == INVALID_HANDLE_VALUE)
    return content;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE && got > 0)
    content.append(chunk, got);
  CloseHandle(file);
  return content;
}

void Remove(const std::string& path) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
}

std::string Final(const std::string& path) { return "\\\\?\\" + path; }

std::string FinalPathOfHandle(platform::Platform& os, platform::Handle file,
                              Faults& faults) {
  GuardedBuffer buffer(platform::kPathBuffer);
  platform::WinError asked = 1234;
  std::uint32_t length =
      os.FinalPathOfHandle(file, buffer.Chars(), buffer.Size(), asked);
  faults.Equal("error of the final path", asked, 0);
  buffer.CheckGuards(faults);
  if (length == 0 || length >= buffer.Size())
    return std::string();
  faults.Expect(buffer.Bytes()[length] == '\0', "no NUL after the final path");
  return buffer.Text(length);
}

} // namespace check
