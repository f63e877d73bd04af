// A handle the platform gave, closed with CloseHandle however the scope is
// left.
#ifndef QLI_PLATFORM_OWNEDHANDLE_H
#define QLI_PLATFORM_OWNEDHANDLE_H

#include "platform/Platform.h"

namespace platform {

class OwnedHandle {
public:
  explicit OwnedHandle(Handle handle = 0) : handle_(handle) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Handle Get() const { return handle_; }
  void Reset(Handle handle) {
    if (handle_ != 0)
      Os().CloseHandleOf(handle_);
    handle_ = handle;
  }
  void Close() { Reset(0); }

private:
  Handle handle_;
};

} // namespace platform

#endif
