// The rest of the layer: the command line, the ANSI code page's lead bytes,
// the pause, the module's load address and the message box (read and
// dismissed from another thread while the call waits).
#include "tests/platform/Check.h"

#include "tests/e2e/BoxWindows.h"

namespace check {
namespace {

// The arguments run.sh starts this program with, as Windows quotes them.
constexpr char kArgumentsTail[] = " alpha \"two words\"";

void CommandLineCheck(platform::Platform& os, Report& report) {
  Faults faults;
  std::string line = os.RawCommandLine();
  std::string tail = kArgumentsTail;
  faults.Expect(
      line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
      "\"" + Printable(line) + "\" does not end in \"" + tail + "\"");
  faults.Expect(line.find(".exe") != std::string::npos,
                "no program name in \"" + Printable(line) + "\"");
  report.Result("command line: the program and its arguments as started",
                faults);
}

// Lead bytes of the code pages the suite runs under.
bool IsLeadIn(unsigned codePage, unsigned byte) {
  switch (codePage) {
  case 932:
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  default:
    return false;
  }
}

void LeadByteCheck(platform::Platform& os, Report& report) {
  Faults faults;
  UINT codePage = GetACP();
  faults.Expect(codePage == 932 || codePage == 1252,
                "code page " + std::to_string(codePage) + " has no table here");
  for (unsigned byte = 0; byte < 256 && faults.Empty(); ++byte) {
    bool want = IsLeadIn(codePage, byte);
    faults.Expect(
        os.IsLeadByte(static_cast<unsigned char>(byte)) == want,
        "byte " + std::to_string(byte) +
            (want ? " not taken for a lead byte" : " taken for a lead byte"));
  }
  report.Result("lead bytes: every byte, code page " + std::to_string(codePage),
                faults);
}

void PauseCheck(platform::Platform& os, Report& report) {
  Faults faults;
  ULONGLONG start = GetTickCount64();
  os.Pause(200);
  ULONGLONG elapsed = GetTickCount64() - start;
  // A busy machine may wake the thread late; only far too late is a fault.
  faults.Expect(elapsed >= 180 && elapsed < 60000,
                std::to_string(elapsed) + " ms for 200");
  report.Result("pause: 200 ms", faults);
}

// Something of this program's own image, to be found inside it.
const char kInImage[] = "in the image";

void ModuleBaseCheck(platform::Platform& os, Report& report) {
  Faults faults;
  std::uintptr_t base = os.ModuleBase();
  faults.Expect(base != 0 && base % 0x10000 == 0,
                "base " + std::to_string(base) +
                    " is not on a 64 KiB boundary");
  if (faults.Empty()) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    faults.Expect(dos->e_magic == IMAGE_DOS_SIGNATURE, "no MZ at the base");
    if (faults.Empty()) {
      const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
          base + static_cast<std::uintptr_t>(dos->e_lfanew));
      auto inside = reinterpret_cast<std::uintptr_t>(kInImage);
      faults.Expect(nt->Signature == IMAGE_NT_SIGNATURE, "no PE header");
      faults.Expect(inside > base &&
                        inside - base < nt->OptionalHeader.SizeOfImage,
                    "this program's data lies outside the image at the base");
    }
  }
  report.Result("module base: the image of this program", faults);
}

// What the watching thread saw of the box.
struct BoxWatch {
  DWORD thread;
  bool found;
  std::string caption;
  std::string text;
  bool okButton;
  bool cancelButton;
};

DWORD WINAPI WatchForBox(LPVOID param) {
  auto* watch = static_cast<BoxWatch*>(param);
  for (int tries = 0; tries < 3000; ++tries) {
    HWND box = boxes::VisibleBox(GetCurrentProcessId(), watch->thread);
    if (box == nullptr) {
      Sleep(10);
      continue;
    }
    char buffer[512];
    int length = GetWindowTextA(box, buffer, sizeof buffer);
    watch->caption.assign(buffer,
                          length > 0 ? static_cast<std::size_t>(length) : 0);
    length = static_cast<int>(
        GetDlgItemTextA(box, boxes::kTextId, buffer, sizeof buffer));
    watch->text.assign(buffer,
                       length > 0 ? static_cast<std::size_t>(length) : 0);
    watch->okButton = GetDlgItem(box, IDOK) != nullptr;
    watch->cancelButton = GetDlgItem(box, IDCANCEL) != nullptr;
    watch->found = true;
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  return 0;
}

void MessageBoxCheck(platform::Platform& os, Report& report) {
  Faults faults;
  BoxWatch watch{GetCurrentThreadId(), false, {}, {}, false, false};
  HANDLE watcher = CreateThread(nullptr, 0, WatchForBox, &watch, 0, nullptr);
  faults.Expect(watcher != nullptr, "no watching thread");
  if (watcher != nullptr) {
    // A box nobody dismisses would hang here; run.sh's guard ends the run.
    int answer =
        os.ShowMessageBox("First line\nsecond line", "Layer test",
                          platform::kMbOk | platform::kMbIconInformation |
                              platform::kMbTaskModal);
    WaitForSingleObject(watcher, 60000);
    CloseHandle(watcher);
    faults.Expect(watch.found, "no box of this thread seen");
    faults.Equal("answer", static_cast<std::uint32_t>(answer), IDOK);
    faults.Equal("caption", watch.caption, "Layer test");
    faults.Equal("text", watch.text, "First line\nsecond line");
    faults.Expect(watch.okButton && !watch.cancelButton, "not an OK box alone");
  }
  report.Result("message box: shown with its text, caption and OK, pressed",
                faults);
}

} // namespace

void ProcessChecks(platform::Platform& os, Report& report) {
  CommandLineCheck(os, report);
  LeadByteCheck(os, report);
  PauseCheck(os, report);
  ModuleBaseCheck(os, report);
  MessageBoxCheck(os, report);
}

} // namespace check
