// The pieces every group of the Windows layer's checks shares: the report
// (one line a check), the faults of one check, output buffers with guard
// bytes, a handle of the layer's, and whole files written and read.
#ifndef QLI_TESTS_PLATFORM_CHECK_H
#define QLI_TESTS_PLATFORM_CHECK_H

#include "platform/Platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace check {

// What one check found wrong; empty when nothing.
class Faults {
public:
  void Expect(bool ok, const std::string& what);
  void Equal(const char* what, std::uint64_t got, std::uint64_t want);
  void Equal(const char* what, const std::string& got, const std::string& want);
  bool Empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

private:
  std::string text_;
};

// "PASS name" or "FAIL name: faults" on standard output, at once, so that a
// run that hangs or crashes still shows how far it got.
class Report {
public:
  void Result(const std::string& name, const Faults& faults);
  // The closing "N passed, M failed" line; true when nothing failed.
  bool Summary();

private:
  int passed_ = 0;
  int failed_ = 0;
};

// An output buffer: the size the call is told, then guard bytes that it must
// not touch. Every byte starts as kFill.
class GuardedBuffer {
public:
  static constexpr unsigned char kFill = 0xCD;
  static constexpr std::uint32_t kGuardBytes = 16;

  explicit GuardedBuffer(std::uint32_t size);
  std::uint32_t Size() const { return size_; }
  unsigned char* Bytes() { return bytes_.data(); }
  char* Chars() { return reinterpret_cast<char*>(bytes_.data()); }
  // The first count bytes (count may reach into the guards).
  std::string Text(std::uint32_t count) const;
  // Faults for every guard byte written.
  void CheckGuards(Faults& faults) const;
  // Faults for every byte of the told size written.
  void CheckUntouched(Faults& faults) const;

private:
  std::vector<unsigned char> bytes_;
  std::uint32_t size_;
};

// A byte string as printable text: bytes outside ASCII's printable range as
// \xNN.
std::string Printable(const std::string& bytes);

// A handle of the layer's, closed through it.
class LayerHandle {
public:
  explicit LayerHandle(platform::Platform& os) : os_(os) {}
  LayerHandle(const LayerHandle&) = delete;
  LayerHandle& operator=(const LayerHandle&) = delete;
  ~LayerHandle() { Close(); }
  platform::Handle& Ref() { return handle_; }
  platform::Handle Get() const { return handle_; }
  void Close() {
    if (handle_ != 0)
      os_.CloseHandleOf(handle_);
    handle_ = 0;
  }

private:
  platform::Platform& os_;
  platform::Handle handle_ = 0;
};

// The file made anew with content, with an old last-write time so that
// anything that touches it shows; false on any failure.
bool WriteWhole(const std::string& path, const std::string& content);
// The content through a handle of its own with the share mode given; ""
// when it cannot be opened.
std::string ReadWhole(const std::string& path, std::uint32_t share);
// Removed, read-only or not, if it is there.
void Remove(const std::string& path);
// "\\?\" and the path as this program names it: the case a name was made
// with is kept. (Wine's temporary folder has no 8.3 parts; on Windows one
// that GetTempPathA gives short would not compare.)
std::string Final(const std::string& path);
// The final path of an open handle of the layer's, asked with a roomy
// buffer; "" and faults where it cannot be had.
std::string FinalPathOfHandle(platform::Platform& os, platform::Handle file,
                              Faults& faults);

// Each group of checks; all run against os, the Windows layer itself.
void RegistryChecks(platform::Platform& os, Report& report);
void PathChecks(platform::Platform& os, Report& report,
                const std::string& folder);
void FileChecks(platform::Platform& os, Report& report,
                const std::string& folder);
// The size call, the UTF-16 form and the name comparison.
void NameChecks(platform::Platform& os, Report& report,
                const std::string& folder);
void MutexChecks(platform::Platform& os, Report& report);
void ProcessChecks(platform::Platform& os, Report& report);
void ElevationChecks(platform::Platform& os, Report& report);
// links: a folder of Unix symlinks that run.sh makes (see run.sh).
void TrustChecks(platform::Platform& os, Report& report,
                 const std::string& folder, const std::string& links);
// The calls by handle; handles: a folder of fixtures that run.sh makes
// (see run.sh), program: this program's path, started again to be killed.
void HandleChecks(platform::Platform& os, Report& report,
                  const std::string& folder, const std::string& handles,
                  const std::string& program);
// The other end of the kill check: holds a new temporary file at path
// until killed.
int HoldTemporary(platform::Platform& os, const char* path);

} // namespace check

#endif
