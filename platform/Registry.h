// A reader of the settings store: one root, at most one open key.
#ifndef QLI_PLATFORM_REGISTRY_H
#define QLI_PLATFORM_REGISTRY_H

#include "platform/Platform.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace platform {

// Raised when a value cannot be read as a string. Carries the code address it
// was raised from, for the report of unhandled errors.
class ERegistryException : public std::exception {
public:
  ERegistryException(std::string message, std::uintptr_t raiseAddress)
      : message_(std::move(message)), raiseAddress_(raiseAddress) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  std::uintptr_t RaiseAddress() const { return raiseAddress_; }

private:
  std::string message_;
  std::uintptr_t raiseAddress_;
};

class TRegistry {
public:
  // access: the rights asked for when a key is opened.
  explicit TRegistry(std::uint32_t access) : access_(access) {}
  ~TRegistry() { CloseKey(); }
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Opens the key at path under the root, never creating it; a leading
  // backslash may mark the path as from the root. The key open before is
  // closed once the new one is open.
  bool OpenKey(const std::string& path);
  // Closes the open key, without flushing it.
  void CloseKey();

  bool ValueExists(const std::string& name);
  // The value as a string: empty when its size cannot be had or is 0; up to
  // its first NUL. Throws ERegistryException when the data cannot be read or
  // is not of a string type.
  std::string ReadString(const std::string& name);

private:
  RegKey root_ = kCurrentUser;
  RegKey current_ = 0;
  std::uint32_t access_;
};

} // namespace platform

#endif
