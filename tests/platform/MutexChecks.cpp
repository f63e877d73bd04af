// The named-mutex calls through the layer: two makes give two handles of one
// mutex, which a wait takes and a release hands on to another thread (the
// mutex is recursive within one thread, so only another one can tell), an
// open by name gives a handle to wait on, a poll answers at once, and closing
// every handle ends the name.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace check {
namespace {

using platform::Handle;

HANDLE Raw(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// Another thread's wait on a mutex, released again afterwards or not.
struct OtherWait {
  HANDLE mutex;
  DWORD timeout;
  bool release;
  DWORD result;
};

DWORD WINAPI WaitOnOtherThread(LPVOID param) {
  auto* wait = static_cast<OtherWait*>(param);
  wait->result = WaitForSingleObject(wait->mutex, wait->timeout);
  if (wait->release && wait->result == WAIT_OBJECT_0)
    ReleaseMutex(wait->mutex);
  return 0;
}

// The answer another thread gets waiting timeout ms; 0xFFFFFFFF when it
// cannot be told.
DWORD WaitElsewhere(Handle mutex, DWORD timeout, bool release) {
  OtherWait wait{Raw(mutex), timeout, release, WAIT_FAILED};
  HANDLE thread =
      CreateThread(nullptr, 0, WaitOnOtherThread, &wait, 0, nullptr);
  if (thread == nullptr)
    return WAIT_FAILED;
  DWORD joined = WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  return joined == WAIT_OBJECT_0 ? wait.result : WAIT_FAILED;
}

// Another thread that takes a mutex and keeps it until told to let go.
class HeldElsewhere {
public:
  explicit HeldElsewhere(Handle mutex)
      : mutex_(Raw(mutex)), taken_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        go_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        thread_(taken_ != nullptr && go_ != nullptr
                    ? CreateThread(nullptr, 0, Hold, this, 0, nullptr)
                    : nullptr) {}
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  ~HeldElsewhere() {
    if (go_ != nullptr)
      SetEvent(go_);
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, 30000);
      CloseHandle(thread_);
    }
    if (go_ != nullptr)
      CloseHandle(go_);
    if (taken_ != nullptr)
      CloseHandle(taken_);
  }
  // Whether the other thread has it now.
  bool Taken() const {
    return thread_ != nullptr && WaitForSingleObject(taken_, 30000) == WAIT_OBJECT_0;
  }

private:
  static DWORD WINAPI Hold(LPVOID param) {
    auto* self = static_cast<HeldElsewhere*>(param);
    if (WaitForSingleObject(self->mutex_, 10000) != WAIT_OBJECT_0)
      return 1;
    SetEvent(self->taken_);
    WaitForSingleObject(self->go_, 10000);
    ReleaseMutex(self->mutex_);
    return 0;
  }

  HANDLE mutex_;
  HANDLE taken_;
  HANDLE go_;
  HANDLE thread_;
};

} // namespace

void MutexChecks(platform::Platform& os, Report& report) {
  const std::string name =
      "QliPlatformTest-" + std::to_string(GetCurrentProcessId());
  {
    Faults faults;
    faults.Equal("handle", os.OpenNamedMutex(name.c_str()), 0);
    report.Result("mutex: opening a name that does not exist gives 0", faults);
  }

  platform::WinError error = 1234;
  Handle first = os.CreateNamedMutex(name.c_str(), error);
  Handle second = 0;
  {
    Faults faults;
    faults.Expect(first != 0, "no first handle");
    faults.Equal("error of the first", error, 0);
    error = 1234;
    second = os.CreateNamedMutex(name.c_str(), error);
    DWORD last = GetLastError();
    faults.Expect(second != 0, "no second handle");
    faults.Expect(second != first, "the same handle twice");
    faults.Equal("error of the second", error, 0);
    faults.Equal("GetLastError after the second", last, ERROR_ALREADY_EXISTS);
    report.Result("mutex: made twice, two handles", faults);
  }
  if (first == 0 || second == 0)
    return;

  {
    Faults faults;
    faults.Equal("wait", os.WaitForObject(first), platform::kWaitObject0);
    faults.Equal("another thread's wait through the second handle",
                 WaitElsewhere(second, 0, false), WAIT_TIMEOUT);
    report.Result("mutex: a wait takes it, for both handles", faults);
  }
  {
    Faults faults;
    os.ReleaseMutexOf(first);
    faults.Equal("another thread's wait after the release",
                 WaitElsewhere(second, 0, true), WAIT_OBJECT_0);
    report.Result("mutex: released, another thread takes it", faults);
  }

  {
    Faults faults;
    Handle opened = os.OpenNamedMutex(name.c_str());
    faults.Expect(opened != 0, "no handle");
    if (opened != 0) {
      faults.Equal("wait", os.WaitForObject(opened), platform::kWaitObject0);
      faults.Equal("another thread's wait through the second handle",
                   WaitElsewhere(second, 0, false), WAIT_TIMEOUT);
      os.ReleaseMutexOf(first);
      faults.Equal("another thread's wait after the release through the first",
                   WaitElsewhere(second, 0, true), WAIT_OBJECT_0);
      os.CloseHandleOf(opened);
    }
    report.Result("mutex: opened by name, a wait takes it", faults);
  }

  {
    Faults faults;
    faults.Equal("another thread's wait, ending without a release",
                 WaitElsewhere(second, 0, false), WAIT_OBJECT_0);
    faults.Equal("wait", os.WaitForObject(first), platform::kWaitAbandoned);
    os.ReleaseMutexOf(first);
    report.Result("mutex: left by a thread that ended gives WAIT_ABANDONED",
                  faults);
  }

  {
    Faults faults;
    faults.Equal("poll of a free mutex", os.PollObject(first),
                 platform::kWaitObject0);
    os.ReleaseMutexOf(first);
    {
      HeldElsewhere other(second);
      faults.Expect(other.Taken(), "the other thread did not take it");
      faults.Equal("poll while another thread holds it", os.PollObject(first),
                   platform::kWaitTimeout);
    }
    faults.Equal("poll once it let go", os.PollObject(first),
                 platform::kWaitObject0);
    os.ReleaseMutexOf(first);
    faults.Equal("another thread's wait, ending without a release",
                 WaitElsewhere(second, 0, false), WAIT_OBJECT_0);
    faults.Equal("poll of the abandoned mutex", os.PollObject(first),
                 platform::kWaitAbandoned);
    os.ReleaseMutexOf(first);
    report.Result("mutex: a poll gives 0 free, 0x102 held by another thread, "
                  "0x80 abandoned",
                  faults);
  }

  {
    Faults faults;
    const std::string eventName = name + "-event";
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, eventName.c_str());
    error = 0;
    Handle clash = os.CreateNamedMutex(eventName.c_str(), error);
    faults.Equal("handle", clash, 0);
    faults.Equal("error", error, ERROR_INVALID_HANDLE);
    if (clash != 0)
      os.CloseHandleOf(clash);
    if (event != nullptr)
      CloseHandle(event);
    report.Result("mutex: the name of an event gives no handle and error 6",
                  faults);
  }

  {
    Faults faults;
    os.CloseHandleOf(first);
    Handle still = os.OpenNamedMutex(name.c_str());
    faults.Expect(still != 0, "gone with one handle still open");
    if (still != 0)
      CloseHandle(Raw(still));
    os.CloseHandleOf(second);
    faults.Equal("open after the last close", os.OpenNamedMutex(name.c_str()),
                 0);
    report.Result("mutex: closing every handle ends the name", faults);
  }
}

} // namespace check
