#include "platform/NamedMutex.h"

namespace platform {

namespace {
bool Owned(std::uint32_t wait) {
  return wait == kWaitObject0 || wait == kWaitAbandoned;
}
} // namespace

TNamedMutex::TNamedMutex(const char* name, void (*whenWaiting)()) {
  Platform& os = Os();
  WinError error = kNoError;
  handle_ = os.CreateNamedMutex(name, error);
  // A mutex made by a run with more rights (started as administrator)
  // refuses to be made again by ours, but lets us wait for it.
  if (handle_ == 0 && error == kErrorAccessDenied)
    handle_ = os.OpenNamedMutex(name);
  if (handle_ == 0)
    return;
  if (whenWaiting != nullptr) {
    std::uint32_t polled = os.PollObject(handle_);
    if (Owned(polled)) {
      owned_ = true;
      return;
    }
    if (polled == kWaitTimeout)
      whenWaiting();
  }
  owned_ = Owned(os.WaitForObject(handle_));
}

TNamedMutex::~TNamedMutex() {
  if (handle_ == 0)
    return;
  if (owned_)
    Os().ReleaseMutexOf(handle_);
  Os().CloseHandleOf(handle_);
}

} // namespace platform
