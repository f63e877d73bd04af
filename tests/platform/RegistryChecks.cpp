// The registry calls on a scratch key of HKCU that this program makes and
// removes: RegQueryValueExA's answer, size and type for a buffer that is too
// small, exact or roomy, and no byte written past the size the call is told.
#include "tests/platform/Check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace check {
namespace {

using platform::RegKey;

struct Value {
  const char* name;
  DWORD type;
  std::string data;
};

const std::vector<Value>& Values() {
  static const std::vector<Value> values = {
      {"Text", REG_SZ, std::string("C:\\Quillfen\\quillfen.exe", 25)},
      {"Unterminated", REG_SZ, "C:\\Quillfen\\quillfen.exe"},
      {"Expand", REG_EXPAND_SZ, std::string("%ProgramFiles%\\q.exe", 21)},
      {"Number", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"Blob", REG_BINARY,
       [] {
         std::string bytes;
         for (int i = 0; i < 300; ++i)
           bytes += static_cast<char>(i * 7);
         return bytes;
       }()},
      {"Empty", REG_BINARY, std::string()},
  };
  return values;
}

std::string ScratchKey() {
  return "Software\\QliPlatformTest-" + std::to_string(GetCurrentProcessId());
}

bool MakeScratchKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  for (const Value& value : Values()) {
    // A string without its NUL followed by a NUL in memory is stored with
    // it (NT counts it in for the caller): a byte of another kind follows.
    std::string bytes = value.data + '!';
    ok = ok &&
         RegSetValueExA(key, value.name, 0, value.type,
                        reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

// One query of a value with a buffer of told bytes (none: a size query).
struct Query {
  const char* label;
  bool withBuffer;
  std::uint32_t told;
};

std::vector<Query> QueriesFor(std::uint32_t size) {
  std::vector<Query> queries = {{"size query", false, 0},
                                {"exact buffer", true, size},
                                {"buffer 8 bytes larger", true, size + 8}};
  if (size >= 1) {
    queries.push_back({"buffer 1 byte short", true, size - 1});
    queries.push_back({"buffer of 0 bytes", true, 0});
  }
  if (size >= 3)
    queries.push_back({"buffer of 1 byte", true, 1});
  return queries;
}

void ValueChecks(platform::Platform& os, Report& report, RegKey key) {
  for (const Value& value : Values()) {
    auto size = static_cast<std::uint32_t>(value.data.size());
    for (const Query& query : QueriesFor(size)) {
      Faults faults;
      GuardedBuffer buffer(query.told);
      std::uint32_t type = 0xDEADu;
      std::uint32_t told = query.told;
      std::int32_t status =
          os.QueryRegValue(key, value.name, &type,
                           query.withBuffer ? buffer.Bytes() : nullptr, &told);
      bool fits = !query.withBuffer || query.told >= size;
      faults.Equal("answer", static_cast<std::uint32_t>(status),
                   static_cast<std::uint32_t>(fits ? platform::kRegSuccess
                                                   : platform::kRegMoreData));
      faults.Equal("size handed back", told, size);
      faults.Equal("type", type, value.type);
      if (query.withBuffer) {
        // Refused: nothing written, as Platform.h promises and Wine does
        // (Windows calls the buffer's content undefined then).
        if (fits)
          faults.Equal("data", buffer.Text(size), value.data);
        else
          buffer.CheckUntouched(faults);
        buffer.CheckGuards(faults);
      }
      report.Result("registry " + std::string(value.name) + " (" +
                        std::to_string(value.type) + ", " +
                        std::to_string(size) + " bytes): " + query.label +
                        (query.withBuffer && query.told != size
                             ? " (" + std::to_string(query.told) + ")"
                             : ""),
                    faults);
    }
  }

  {
    // Neither size nor data: only the type and whether the value is there.
    Faults faults;
    std::uint32_t type = 0;
    std::int32_t status =
        os.QueryRegValue(key, "Expand", &type, nullptr, nullptr);
    faults.Equal("answer", static_cast<std::uint32_t>(status), 0);
    faults.Equal("type", type, REG_EXPAND_SZ);
    report.Result("registry: a query of the type alone", faults);
  }
  {
    Faults faults;
    GuardedBuffer buffer(32);
    std::uint32_t told = buffer.Size();
    std::int32_t status =
        os.QueryRegValue(key, "Text", nullptr, buffer.Bytes(), &told);
    faults.Equal("answer", static_cast<std::uint32_t>(status), 0);
    faults.Equal("size handed back", told, 25);
    faults.Equal("data", buffer.Text(25), Values()[0].data);
    buffer.CheckGuards(faults);
    report.Result("registry: data without asking for the type", faults);
  }
  {
    Faults faults;
    GuardedBuffer buffer(32);
    std::uint32_t told = buffer.Size();
    std::uint32_t type = 0;
    std::int32_t status =
        os.QueryRegValue(key, "Missing", &type, buffer.Bytes(), &told);
    faults.Equal("answer", static_cast<std::uint32_t>(status),
                 ERROR_FILE_NOT_FOUND);
    buffer.CheckGuards(faults);
    buffer.CheckUntouched(faults);
    std::uint32_t sizeOnly = 0;
    status = os.QueryRegValue(key, "Missing", &type, nullptr, &sizeOnly);
    faults.Equal("answer to the size query", static_cast<std::uint32_t>(status),
                 ERROR_FILE_NOT_FOUND);
    report.Result("registry: a missing value gives 2 and writes nothing",
                  faults);
  }
}

} // namespace

void RegistryChecks(platform::Platform& os, Report& report) {
  const std::string path = ScratchKey();
  {
    Faults faults;
    faults.Expect(MakeScratchKey(path), "cannot make HKCU\\" + path);
    report.Result("registry: the scratch key made", faults);
    if (!faults.Empty())
      return;
  }

  {
    Faults faults;
    RegKey key = 1234;
    std::int32_t status =
        os.OpenRegKey(platform::kCurrentUser, (path + "\\Missing").c_str(),
                      platform::kKeyRead, key);
    faults.Equal("answer", static_cast<std::uint32_t>(status),
                 ERROR_FILE_NOT_FOUND);
    faults.Equal("key", key, 0);
    report.Result("registry: opening a missing key gives 2 and no key", faults);
  }

  RegKey key = 0;
  {
    Faults faults;
    std::int32_t status = os.OpenRegKey(platform::kCurrentUser, path.c_str(),
                                        platform::kKeyRead, key);
    faults.Equal("answer", static_cast<std::uint32_t>(status), 0);
    faults.Expect(key != 0, "no key handed back");
    report.Result("registry: the scratch key opened for reading", faults);
  }

  if (key != 0) {
    {
      // The access asked for is the handle's: reading only.
      Faults faults;
      DWORD one = 1;
      LONG status =
          RegSetValueExA(reinterpret_cast<HKEY>(key), "Written", 0, REG_DWORD,
                         reinterpret_cast<BYTE*>(&one), sizeof one);
      faults.Equal("RegSetValueExA on the key",
                   static_cast<std::uint32_t>(status), ERROR_ACCESS_DENIED);
      report.Result("registry: a key opened for reading refuses a write",
                    faults);
    }
    ValueChecks(os, report, key);
    Faults faults;
    faults.Equal("answer", static_cast<std::uint32_t>(os.CloseRegKey(key)), 0);
    std::uint32_t size = 0;
    faults.Equal("a size query on the closed key",
                 static_cast<std::uint32_t>(
                     os.QueryRegValue(key, "Text", nullptr, nullptr, &size)),
                 ERROR_INVALID_HANDLE);
    report.Result("registry: the key closed", faults);
  }

  Faults faults;
  faults.Expect(RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS,
                "cannot delete HKCU\\" + path);
  report.Result("registry: the scratch key deleted", faults);
}

} // namespace check
