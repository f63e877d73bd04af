#include "platform/NamedMutex.h"

namespace platform {

TNamedMutex::TNamedMutex(const char* name) {
  Platform& os = Os();
  WinError error = kNoError;
  handle_ = os.CreateNamedMutex(name, error);
  // A mutex made by a run with more rights (started as administrator)
  // refuses to be made again by ours, but lets us wait for it.
  if (handle_ == 0 && error == kErrorAccessDenied)
    handle_ = os.OpenNamedMutex(name);
  if (handle_ == 0)
    return;
  std::uint32_t wait = os.WaitForObject(handle_);
  owned_ = wait == kWaitObject0 || wait == kWaitAbandoned;
}

TNamedMutex::~TNamedMutex() {
  if (handle_ == 0)
    return;
  if (owned_)
    Os().ReleaseMutexOf(handle_);
  Os().CloseHandleOf(handle_);
}

} // namespace platform
