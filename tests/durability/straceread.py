"""The reader of strace's output for the durability checks: lines of
`strace -f -ttt -T -y`, a call split over "<unfinished ...>" and
"<... resumed>" joined again, every path as the file it names.

Each call has the pid, its start and end time (the end from -T), its name, its
result, the path of the file its first descriptor stands for (-y prints it
beside the number; a descriptor Wine's server passes over its socket has no
openat in the process that gets it) and the paths a rename names.
"""

import codecs
import os
import re

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
UNFINISHED = " <unfinished ...>"
# A descriptor with its path, or AT_FDCWD with the current folder's.
FD = r"(AT_FDCWD|\d+)(?:<((?:[^>\\]|\\.)*)>)?"
STRING = r'"((?:[^"\\]|\\.)*)"'
DURATION = re.compile(r"<(\d+\.\d+)>$")


class Call:
    def __init__(self, pid, start, name, args, result, duration):
        self.pid = pid
        self.start = start
        self.end = start + duration
        self.name = name
        self.args = args
        self.result = result
        self.fd_path = None
        self.paths = ()
        m = re.match(FD, args)
        if m and m.group(1) != "AT_FDCWD" and m.group(2) is not None:
            self.fd_path = unescape(m.group(2))
        if name == "rename":
            self.paths = tuple(unescape(s) for s in re.findall(STRING, args)[:2])
        elif name in ("renameat", "renameat2"):
            pairs = re.findall(FD + r", " + STRING, args)
            self.paths = tuple(os.path.join(unescape(folder), unescape(path))
                               for _, folder, path in pairs[:2])

    @property
    def ok(self):
        return self.result is not None and self.result >= 0

    def __repr__(self):
        return "%d %.6f %s(%s) = %s" % (self.pid, self.start, self.name,
                                         self.args[:120], self.result)


def unescape(text):
    """strace's C escapes (octal bytes among them) back to the name."""
    raw = codecs.escape_decode(text.encode("latin-1"))[0]
    return raw.decode("utf-8", "surrogateescape")


def parse_body(pid, start, body):
    m = re.match(r"^(\w+)\((.*)$", body, re.S)
    if not m:
        return None  # "+++ exited with 0 +++", "--- SIGCHLD ... ---"
    name, rest = m.groups()
    cut = rest.rfind(") = ")
    if cut < 0:
        return None  # a call that never returned (the process ended in it)
    args, answer = rest[:cut], rest[cut + 4:]
    value = re.match(r"-?\d+", answer)
    duration = DURATION.search(answer)
    return Call(pid, start, name, args, int(value.group(0)) if value else None,
                float(duration.group(1)) if duration else 0.0)


def read(path):
    """The calls of one strace output file, in the order they started."""
    calls = []
    pending = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            pid, start, body = int(m.group(1)), float(m.group(2)), m.group(3)
            if body.endswith(UNFINISHED):
                name = re.match(r"^(\w+)\(", body)
                if name:
                    pending[(pid, name.group(1))] = (start, body[:-len(UNFINISHED)])
                continue
            resumed = RESUMED.match(body)
            if resumed:
                begun = pending.pop((pid, resumed.group(1)), None)
                if begun is None:
                    continue
                start, body = begun[0], begun[1] + resumed.group(2)
            call = parse_body(pid, start, body)
            if call:
                calls.append(call)
    calls.sort(key=lambda c: c.start)
    return calls
