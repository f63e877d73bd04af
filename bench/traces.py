#!/usr/bin/python3
"""What the benchmark's traced runs show: where the time goes, the time
inside each kind of file call, the modules the installer loads beyond the
floor's, and whether the installer and the copying floor place the files
with the same calls.

  traces.py WORK OUT ROUNDS REGISTERED

WORK holds trace.NAME.ROUND for ROUNDS rounds (WINEDEBUG=+timestamp,+pid,
+loaddll,+debugstr,+relay of timer.exe running the program NAME.cmd names);
the lists of file calls go to OUT/filecalls.*.txt. REGISTERED is the path
of the registered program, whose existence test the installer makes alone.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import relaytrace  # noqa: E402
from stats import median  # noqa: E402

PACK = "C:\\pack"
FILE_CALLS = ("GetFileAttributesA", "SetFileAttributesA", "DeleteFileA", "CopyFileA",
              "CreateFileA", "FlushFileBuffers", "CloseHandle", "MoveFileExA")
# The calls a copying run of the durable way must show: without one the
# prefix's RelayInclude misses it.
DURABLE_CALLS = {"GetFileAttributesA", "CopyFileA", "CreateFileA", "FlushFileBuffers",
                 "CloseHandle", "MoveFileExA"}
INVALID_HANDLE = 0xFFFFFFFF
RUNS = ("inst", "floor", "inst_copy", "floor_copy", "floor_copy_plain")
COPYING = ("inst_copy", "floor_copy", "floor_copy_plain")


class Trace:
    """One traced run: the lines of the measured program, the first process
    to load a module from the pack's folder, and the timer's marks."""

    def __init__(self, path):
        lines = relaytrace.read(path)
        self.pid = relaytrace.loader_pid(lines, PACK)
        self.lines = relaytrace.of_process(lines, self.pid) if self.pid is not None else []
        self.all = lines

    def mark(self, text):
        line = relaytrace.first(self.all, lambda l: l.kind == "debugstr" and text in l.message)
        return line.time if line else None

    def modules(self):
        return {l.path.rsplit("\\", 1)[-1].lower() for l in self.lines if l.kind == "load"}

    def file_calls(self):
        """The file calls in the order made; of CloseHandle only the closes of
        a handle that CreateFileA gave (Wine's DLLs close other handles, and
        the installer its mutex)."""
        out, files = [], set()
        for c in relaytrace.calls(self.lines):
            function = (c.call or c.ret).function
            if function == "CloseHandle":
                if c.call is None or not c.call.args or c.call.args[0].number not in files:
                    continue
                files.discard(c.call.args[0].number)
            elif function == "CreateFileA" and c.ret is not None and \
                    c.ret.retval != INVALID_HANDLE:
                files.add(c.ret.retval)
            elif function not in FILE_CALLS:
                continue
            out.append(c)
        return out


def phases(trace):
    """create: CreateProcessA until the program's image is mapped; dlls: until
    its entry point runs (imports and their start-up); own: its entry point
    until MessageBoxA, of which copy runs from the first call placing a file
    (the durable way: the test for a leftover temporary file) to the return of
    the last CopyFileA or MoveFileExA; box: MessageBoxA until the timer sees
    the box. None when a mark is missing."""
    lines = trace.lines

    def when(test):
        line = relaytrace.first(lines, test)
        return line.time if line else None

    start, seen = trace.mark("qli-bench: start"), trace.mark("qli-bench: box")
    mapped = when(lambda l: l.kind == "load")
    entry = when(lambda l: l.kind == "thread")
    box = when(lambda l: l.is_call("MessageBoxA", {"user32"}))
    if None in (start, mapped, entry, box, seen):
        return None
    first_copy = when(lambda l: l.is_call("CopyFileA") or (
        l.is_call("GetFileAttributesA") and (l.string(0) or b"").lower().endswith(b"~new")))
    rets = [l.time for l in lines if l.is_ret({"CopyFileA", "MoveFileExA"})]
    copy = rets[-1] - first_copy if first_copy is not None and rets else 0
    return [1000 * t for t in (mapped - start, entry - mapped, box - entry, copy, seen - box,
                               seen - start)]


def call_times(trace):
    """Milliseconds inside each kind of file call, summed over the run."""
    total = {}
    for c in trace.file_calls():
        if c.ms is not None:
            total[c.call.function] = total.get(c.call.function, 0) + c.ms
    return total


def listed(calls):
    """Each file call as NAME(ARGUMENTS) = RESULT. Buffer addresses differ
    from program to program, so only the strings stay of a string argument;
    handle numbers too, so a file handle shows as the order of its opening
    (h1, h2, ...)."""
    out, names, opened = [], {}, 0
    for c in calls:
        if c.call is None:
            out.append("? = %08x" % c.ret.retval)
            continue
        function = c.call.function
        args = [a.text.split(" ", 1)[1] if a.string is not None else a.text
                for a in c.call.args]
        if function in ("FlushFileBuffers", "CloseHandle") and c.call.args:
            args[0] = names.get(c.call.args[0].number, args[0])
        result = "%08x" % c.ret.retval if c.ret else "?"
        if function == "CreateFileA" and c.ret is not None and c.ret.retval != INVALID_HANDLE:
            opened += 1
            result = names[c.ret.retval] = "h%d" % opened
        out.append("%s(%s) = %s" % (function, ",".join(args), result))
    return out


def tally(calls):
    counts = {}
    for c in calls:
        name = (c.call or c.ret).function
        counts[name] = counts.get(name, 0) + 1
    return ", ".join("%d %s" % (counts[n], n) for n in sorted(counts))


def report(work, out, rounds, registered):
    traces = {(name, r): Trace(os.path.join(work, "trace.%s.%d" % (name, r)))
              for name in RUNS for r in range(1, rounds + 1)}
    print()
    print("Where the time goes: traced runs (loader, debug strings, relay), median of %d, ms."
          % rounds)
    print("Tracing slows every phase; compare the rows, not with the table above.")
    columns = ("create", "dlls", "own", "copy", "box", "total")
    print("%-16s" % "run" + "".join(" %7s" % c for c in columns))
    for name in RUNS:
        rows = [p for p in (phases(traces[name, r]) for r in range(1, rounds + 1)) if p]
        cells = ["%.0f" % median([row[k] for row in rows]) if rows else "?"
                 for k in range(len(columns))]
        print("%-16s" % name + "".join(" %7s" % c for c in cells))
    print("create: CreateProcessA to image mapped; dlls: to its entry point; own: entry")
    print("point to MessageBoxA (copy: first file call to the last CopyFileA or")
    print("MoveFileExA returned); box: MessageBoxA to the box seen visible.")

    print("Time inside the file calls of the traced copying runs, median of %d, ms:" % rounds)
    for name in COPYING:
        per_call = {}
        for r in range(1, rounds + 1):
            for call, ms in call_times(traces[name, r]).items():
                per_call.setdefault(call, []).append(ms)
        print("  %s: %s" % (name, ", ".join("%s %.0f" % (call, median(per_call[call]))
                                              for call in sorted(per_call))))

    extra = traces["inst", 1].modules() - traces["floor", 1].modules() - \
        {"langinst.exe", "floor_box.exe"}
    print("modules the installer loads and the floor does not: %s"
          % (" ".join(sorted(extra)) or "none"))

    # The installer and the copying floor must place the files with the same
    # calls: same functions, paths and flags, in the same order, with the same
    # results. The installer's own test that the registered program exists is
    # one of these calls too; it is set apart.
    exists = registered.encode("latin-1")

    def apart(c):
        return c.call is not None and c.call.function == "GetFileAttributesA" and \
            c.call.string(0) == exists

    installer_all = traces["inst_copy", 1].file_calls()
    installer = [c for c in installer_all if not apart(c)]
    floor = traces["floor_copy", 1].file_calls()
    plain = traces["floor_copy_plain", 1].file_calls()
    for label, calls in (("installer", installer), ("floor", floor), ("plain", plain)):
        with open(os.path.join(out, "filecalls.%s.txt" % label), "w") as f:
            f.write("".join(line + "\n" for line in listed(calls)))
    names = {(c.call or c.ret).function for c in installer}
    if not DURABLE_CALLS <= names:
        print("file calls of the copying runs: the trace lacks %s (%s): see %s/filecalls.*.txt"
              % (" ".join(sorted(DURABLE_CALLS - names)), tally(installer), out))
    elif listed(installer) == listed(floor):
        print("file calls of the installer and the copying floor: identical, results included")
        print("(%d calls: %s; from the relay trace);" % (len(installer), tally(installer)))
        print("the installer's test of the registered program set apart: %d call(s)."
              % (len(installer_all) - len(installer)))
    else:
        print("file calls of the installer and the copying floor DIFFER: see %s/filecalls.*.txt"
              % out)
    print("plain floor: %s." % tally(plain))


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    report(argv[1], argv[2], int(argv[3]), argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
