// The token a test program starts the installer with. Wine 8 gives every
// process the full token, whose linked token is the limited one; Wine 10, as
// Windows gives an administrator, the limited one, whose linked token is the
// full one. So the starter reads its own token and takes the linked one
// where its own is not the type wanted.
#ifndef QLI_TESTS_E2E_TOKENS_H
#define QLI_TESTS_E2E_TOKENS_H

#include "BoxWindows.h"

#include <string>

namespace tokens {

inline const char* TypeName(DWORD type) {
  switch (type) {
  case TokenElevationTypeDefault:
    return "default";
  case TokenElevationTypeFull:
    return "full";
  case TokenElevationTypeLimited:
    return "limited";
  }
  return "unknown";
}

inline std::string Failed(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

// The elevation type of a token; false with what failed.
inline bool TypeOf(HANDLE token, DWORD& type, std::string& failure) {
  TOKEN_ELEVATION_TYPE value = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevationType, &value, sizeof value,
                           &size)) {
    failure = Failed("GetTokenInformation(TokenElevationType)");
    return false;
  }
  type = static_cast<DWORD>(value);
  return true;
}

// The type name of a process's token, or null where it cannot be read.
inline const char* TypeOfProcess(HANDLE process) {
  HANDLE token = nullptr;
  if (process == nullptr || !OpenProcessToken(process, TOKEN_QUERY, &token))
    return nullptr;
  boxes::Handle held(token);
  DWORD type = 0;
  std::string failure;
  return TypeOf(token, type, failure) ? TypeName(type) : nullptr;
}

// The token to start with for the type wanted (TokenElevationTypeFull or
// Limited): null where this process's own is of that type (a plain start),
// else its linked token, which must be, for CreateProcessAsUser; the caller
// closes it. False with what failed.
inline bool TokenFor(DWORD wanted, HANDLE& token, std::string& failure) {
  token = nullptr;
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) {
    failure = Failed("OpenProcessToken");
    return false;
  }
  boxes::Handle held(own);
  DWORD type = 0;
  if (!TypeOf(own, type, failure))
    return false;
  if (type == wanted)
    return true;
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = 0;
  if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked,
                           &size)) {
    failure = Failed("GetTokenInformation(TokenLinkedToken)");
    return false;
  }
  boxes::Handle other(linked.LinkedToken);
  DWORD otherType = 0;
  if (!TypeOf(other.Get(), otherType, failure))
    return false;
  if (otherType != wanted) {
    failure = std::string("no ") + TypeName(wanted) + " token: this process's is " +
              TypeName(type) + ", its linked token " + TypeName(otherType);
    return false;
  }
  token = other.Release();
  return true;
}

} // namespace tokens

#endif
