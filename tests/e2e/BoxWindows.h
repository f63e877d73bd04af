// Pieces shared by the programs that watch another program's message boxes
// from outside (the test driver, the benchmark's timer).
#ifndef QLI_TESTS_E2E_BOXWINDOWS_H
#define QLI_TESTS_E2E_BOXWINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace boxes {

// The static control that holds a message box's text.
constexpr int kTextId = 0xFFFF;

class Handle {
public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return handle_; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

private:
  HANDLE handle_;
};

struct Search {
  DWORD pid;
  HWND found;
};

// An enumeration callback: stops at the first visible dialog-class window
// (#32770, what a message box is) of search->pid.
inline BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  Search* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->pid || !IsWindowVisible(window))
    return TRUE;
  char className[16];
  int length = GetClassNameA(window, className, sizeof className);
  if (length != 6 || std::strcmp(className, "#32770") != 0)
    return TRUE;
  search->found = window;
  return FALSE;
}

// A visible message box of process pid among all top-level windows, or null.
inline HWND VisibleBox(DWORD pid) {
  Search search{pid, nullptr};
  EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The same among the windows of one thread of it: the boxes of a one-threaded
// program are there, and asking for fewer windows keeps the polling from
// competing with the program for wineserver, which serves every window query
// of both.
inline HWND VisibleBox(DWORD pid, DWORD thread) {
  Search search{pid, nullptr};
  EnumThreadWindows(thread, FindBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

} // namespace boxes

#endif
