#!/usr/bin/python3
"""Checks of one traced run of the installer (WINEDEBUG=+pid,+relay,+loaddll)
through the test driver: the success notice, the DLL-search hardening before
the first registry call and the first box, and where a planted DLL was taken
from. One line per check, "PASS name" or "FAIL name", then indented details.

  tracecheck.py REPORT TRACE [--planted NAME FOLDER MARKER]

REPORT is the driver's output, TRACE the run's standard error; with
--planted, NAME.dll lay in FOLDER (the installer's) and MARKER is the file
that DLL writes when it is loaded.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import relaytrace  # noqa: E402

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
SUCCESS = ("Quillfen Language Installer", "QUILLFEN.LNG was successfully installed")
KERNEL = {"kernel32", "kernelbase"}
REGISTRY = {"advapi32", "kernelbase"}


def driver_report(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def check(report, trace, planted):
    results = []

    def result(name, ok, details=()):
        results.append(("PASS " if ok else "FAIL ") + name)
        if not ok:
            results.extend("  " + d for d in details)

    records = driver_report(report)
    boxes = [(r.get("caption"), r.get("text", "")) for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]
    result("installer shows the success notice and exits with 0 under the trace",
           any(c == SUCCESS[0] and t.startswith(SUCCESS[1]) for c, t in boxes)
           and 0 in exits,
           ["driver: " + json.dumps(r) for r in records])

    pids = [r["pid"] for r in records if "pid" in r]
    lines = relaytrace.of_process(relaytrace.read(trace), pids[0]) if pids else []

    def at(test):
        """Where the first line passing test stands among the process's
        lines, from 1; 0 when none does."""
        return next((n for n, line in enumerate(lines, 1) if test(line)), 0)

    set_default = at(lambda l: l.is_call("SetDefaultDllDirectories", KERNEL)
                     and [a.number for a in l.args] == [LOAD_LIBRARY_SEARCH_SYSTEM32])
    set_default_ok = at(lambda l: l.is_ret("SetDefaultDllDirectories", KERNEL) and l.retval)
    set_dir = at(lambda l: l.is_call("SetDllDirectoryA", KERNEL)
                 and [a.string for a in l.args] == [b""])
    set_dir_ok = at(lambda l: l.is_ret("SetDllDirectoryA", KERNEL) and l.retval)
    reg_open = at(lambda l: l.is_call("RegOpenKeyExA", REGISTRY))
    box = at(lambda l: l.is_call("MessageBoxA", {"user32"}))
    results.append("  trace lines: SetDefaultDllDirectories %d, SetDllDirectoryA %d, "
                   "first RegOpenKeyExA %d, first MessageBoxA %d"
                   % (set_default, set_dir, reg_open, box))

    def before(a, b):
        return 0 < a < b

    result("SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) called and succeeds",
           before(set_default, set_default_ok))
    result('SetDllDirectoryA("") called and succeeds', before(set_dir, set_dir_ok))
    for name, line in (("RegOpenKeyExA", reg_open), ("MessageBoxA", box)):
        result("both before the first " + name,
               before(set_default, line) and before(set_dir, line))

    if planted:
        name, folder, marker = planted
        loads = [l.path for l in lines if l.kind == "load"]
        folder = folder.rstrip("\\").lower() + "\\"
        from_folder = [p for p in loads if p.lower().startswith(folder)
                       and not p.lower().endswith("\\langinst.exe")]
        system = "c:\\windows\\system32\\%s.dll" % name.lower()
        from_system = [p for p in loads if p.lower() == system]
        details = []
        if os.path.exists(marker):
            with open(marker, "rb") as f:
                details += ["marker: " + m for m in f.read().decode("latin-1").splitlines()]
        details += ["loaded: " + p for p in from_folder]
        if not from_system:
            details.append("%s.dll was not loaded from System32" % name)
        result("installer takes %s.dll from System32, never the one planted in its folder"
               % name, not os.path.exists(marker) and not from_folder and from_system,
               details)
    return results


def main(argv):
    if len(argv) == 3:
        planted = None
    elif len(argv) == 7 and argv[3] == "--planted":
        planted = argv[4:7]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    results = check(argv[1], argv[2], planted)
    print("\n".join(results))
    return 1 if any(r.startswith("FAIL") for r in results) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
