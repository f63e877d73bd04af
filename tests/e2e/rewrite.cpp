// Waits for a named object of the session whose name begins with a prefix,
// listing them as any program of the user's can, then sets a string value
// under HKEY_CURRENT_USER, as the user may: a program of the user's that
// changes what the installer reads between two of its runs.
//
//   rewrite.exe [--timeout SECONDS] <prefix> <key> <value> <data>
//
// <prefix> is matched against the names in the session's BaseNamedObjects
// (without "Local\"); <key> is below HKEY_CURRENT_USER; <data> is set as
// REG_SZ.
//
// Output, one JSON object a line:
//   {"watching":"\\Sessions\\1\\BaseNamedObjects"}   once the listing works
//   {"seen":"<name>","ms":12}                        the first match
//   {"set":0,"ms":13}                                RegSetValueExA's result
//   {"error":"...","code":5}
// Exit code: 0 once the value was set, 2 otherwise (the timeout too).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include "JsonLines.h"

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using jsonlines::Emit;
using jsonlines::JsonString;

constexpr DWORD kPollMs = 1;
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr NTSTATUS kStatusSuccess = 0;

struct DirectoryEntry {
  UNICODE_STRING name;
  UNICODE_STRING type;
};

using OpenDirectory = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN,
                                        PULONG, PULONG);

int Fail(const std::string& why, unsigned long code) {
  Emit("{\"error\":" + JsonString(why) + ",\"code\":" + std::to_string(code) + "}");
  return 2;
}

std::wstring Wide(const char* text) {
  std::wstring out;
  for (; *text != '\0'; ++text)
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
  return out;
}

// The first name in the directory that begins with prefix, or empty. One
// entry a call: Wine 8 answers no more than one.
std::wstring Find(QueryDirectory query, HANDLE directory, const std::wstring& prefix) {
  std::vector<unsigned char> buffer(4096);
  ULONG context = 0;
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    ULONG size = 0;
    NTSTATUS status = query(directory, buffer.data(), static_cast<ULONG>(buffer.size()),
                            TRUE, restart, &context, &size);
    if (status != kStatusSuccess)
      return std::wstring();
    const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data());
    std::wstring name(entry->name.Buffer, entry->name.Length / sizeof(wchar_t));
    if (name.compare(0, prefix.size(), prefix) == 0)
      return name;
  }
}

} // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  unsigned long timeoutSeconds = 60;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--timeout") {
    timeoutSeconds = std::strtoul(argv[i + 1], nullptr, 10);
    i += 2;
  }
  if (argc - i != 4 || timeoutSeconds == 0)
    return Fail("usage: rewrite.exe [--timeout S] <prefix> <key> <value> <data>", 0);
  std::wstring prefix = Wide(argv[i]);
  const char* key = argv[i + 1];
  const char* value = argv[i + 2];
  std::string data = argv[i + 3];

  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  OpenDirectory open = ntdll == nullptr ? nullptr
      : reinterpret_cast<OpenDirectory>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenDirectoryObject")));
  QueryDirectory query = ntdll == nullptr ? nullptr
      : reinterpret_cast<QueryDirectory>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryDirectoryObject")));
  if (open == nullptr || query == nullptr)
    return Fail("no NtOpenDirectoryObject or NtQueryDirectoryObject", GetLastError());
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return Fail("ProcessIdToSessionId failed", GetLastError());
  std::wstring path = L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
  UNICODE_STRING name;
  name.Buffer = &path[0];
  name.Length = static_cast<USHORT>(path.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
  HANDLE directory = nullptr;
  NTSTATUS status = open(&directory, kDirectoryQuery, &attributes);
  if (status != kStatusSuccess)
    return Fail("NtOpenDirectoryObject failed", static_cast<unsigned long>(status));
  Emit("{\"watching\":" + JsonString(path) + "}");

  DWORD start = GetTickCount();
  std::wstring seen;
  while ((seen = Find(query, directory, prefix)).empty()) {
    if (GetTickCount() - start >= timeoutSeconds * 1000) {
      CloseHandle(directory);
      return Fail("timeout: no such name", 0);
    }
    Sleep(kPollMs);
  }
  CloseHandle(directory);
  Emit("{\"seen\":" + JsonString(seen) + ",\"ms\":" + std::to_string(GetTickCount() - start) +
       "}");

  HKEY opened = nullptr;
  LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &opened);
  if (error == ERROR_SUCCESS) {
    error = RegSetValueExA(opened, value, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>(data.size() + 1));
    RegCloseKey(opened);
  }
  Emit("{\"set\":" + std::to_string(error) + ",\"ms\":" +
       std::to_string(GetTickCount() - start) + "}");
  return error == ERROR_SUCCESS ? 0 : 2;
}
