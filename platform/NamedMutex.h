// One run at a time: a named mutex held for as long as the object lives.
#ifndef QLI_PLATFORM_NAMEDMUTEX_H
#define QLI_PLATFORM_NAMEDMUTEX_H

#include "platform/Platform.h"

namespace platform {

class TNamedMutex {
public:
  // Waits until no other holder of name is left; an abandoned mutex counts
  // as free. Where the mutex can be neither made nor opened, goes on without
  // it. whenWaiting, if given, is called once where another holds it, as
  // the wait begins.
  explicit TNamedMutex(const char* name, void (*whenWaiting)() = nullptr);
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

private:
  Handle handle_ = 0;
  bool owned_ = false;
};

} // namespace platform

#endif
