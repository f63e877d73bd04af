"""Wine's debug trace as the tests and the benchmark read it: relay lines
(WINEDEBUG=+relay, with +pid and maybe +timestamp), +loaddll and +debugstr.

  3493.616:00f4:00f8:Call advapi32.RegOpenKeyExA(80000001,00d15988 "Software\\\\Omvek",...) ret=00401656
  3493.616:00f4:00f8:Ret  advapi32.RegOpenKeyExA() retval=00000000 ret=00401656
  3493.465:00f4:00f8:trace:loaddll:build_module Loaded L"C:\\\\pack\\\\langinst.exe" at 00400000: native

Strings come as Wine prints them: ANSI ones as bytes (\\xNN for a byte
outside printable ASCII), wide ones as str (\\NNNN for a UTF-16 unit). Wine
formats each into a buffer of 300 bytes, so a long one ends after about 290
characters, marked by "..." after the closing quote: such a string has cut
set, and shows() compares it as a start.
"""

import re

# The fewest characters a cut string shows: about 290 at 4 a byte (\xNN).
MIN_CUT = 60

PREFIX = re.compile(r"^(?:(\d+\.\d+):)?([0-9a-f]+):(?:([0-9a-f]+):)?")
CALL = re.compile(r"^Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
RET = re.compile(r"^Ret  ([\w.]+)\.(\w+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
LOADED = re.compile(r'^trace:loaddll:\w+ Loaded (L".*"(?:\.\.\.)?) at ([0-9A-Fa-f]+): ')
# OutputDebugString comes as warn:debugstr in Wine 8.
DEBUGSTR = re.compile(r"^(?:trace|warn):debugstr:\w+ (.*)$")
THREAD = re.compile(r"^Starting thread proc ([0-9A-Fa-f]+)")
NUMBER = re.compile(r"[0-9a-fA-F]+")
WIDE_UNIT = re.compile(r"[0-9a-fA-F]{4}")

ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


class AnsiString(bytes):
    """An ANSI string of a relay line; cut when the trace shows only its start."""
    cut = False

    def __repr__(self):
        return bytes.__repr__(self) + ("..." if self.cut else "")


class WideString(str):
    """A wide string of a trace line; cut as for AnsiString."""
    cut = False

    def __repr__(self):
        return str.__repr__(self) + ("..." if self.cut else "")


class Arg:
    """One relay argument: its number, the string Wine read from it (None
    when it printed none) and the argument as the line has it."""
    __slots__ = ("number", "string", "text")

    def __init__(self, number, string, text):
        self.number, self.string, self.text = number, string, text

    def __repr__(self):
        return self.text


class Line:
    """One line of the trace. kind: "call", "ret", "load", "debugstr",
    "thread" (a thread's entry point about to run) or "other"."""

    def __init__(self, index, text):
        self.index = index          # 0-based, in the whole file
        self.raw = text
        self.time = self.pid = self.tid = None
        self.kind = "other"
        self.module = self.function = None
        self.args = []
        self.retval = self.caller = None
        self.path = None            # the module a "load" line names
        self.base = None            # where it was loaded
        self.message = None         # the text of a "debugstr" line
        self.body = text            # after time, pid and thread
        m = PREFIX.match(text)
        if not m:
            return
        if m.group(1):
            self.time = float(m.group(1))
        if m.group(3) is not None:
            self.pid, self.tid = int(m.group(2), 16), int(m.group(3), 16)
        else:
            self.tid = int(m.group(2), 16)
        rest = text[m.end():]
        self.body = rest
        if rest.startswith("Call "):
            c = CALL.match(rest)
            if c:
                self.kind = "call"
                self.module, self.function = c.group(1), c.group(2)
                self.args = parse_args(c.group(3))
                self.caller = int(c.group(4), 16)
        elif rest.startswith("Ret  "):
            r = RET.match(rest)
            if r:
                self.kind = "ret"
                self.module, self.function = r.group(1), r.group(2)
                self.retval, self.caller = int(r.group(3), 16), int(r.group(4), 16)
        elif rest.startswith("trace:loaddll:"):
            d = LOADED.match(rest)
            if d:
                self.path, end = parse_string(d.group(1), 0)
                if end != len(d.group(1)):
                    raise ValueError("bad module name in %r" % text)
                self.kind = "load"
                self.base = int(d.group(2), 16)
        elif ":debugstr:" in rest[:15]:
            d = DEBUGSTR.match(rest)
            if d:
                self.kind = "debugstr"
                self.message = d.group(1)
        elif THREAD.match(rest):
            self.kind = "thread"

    def is_call(self, function, modules=None):
        """A Call line of function (in one of modules, any case), or any
        of several functions when given a set."""
        return self.kind == "call" and self._names(function, modules)

    def is_ret(self, function, modules=None):
        return self.kind == "ret" and self._names(function, modules)

    def _names(self, function, modules):
        names = {function} if isinstance(function, str) else function
        return self.function in names and \
            (modules is None or self.module.lower() in modules)

    def string(self, i):
        return self.args[i].string if i < len(self.args) else None

    def __repr__(self):
        return "line %d: %s" % (self.index + 1, self.raw)


def parse_string(text, i):
    """The quoted string at text[i] ("..." or L"..."), maybe followed by the
    cut mark: (AnsiString or WideString, index after it)."""
    wide = text.startswith('L"', i)
    i += 2 if wide else 1
    if text[i - 1] != '"':
        raise ValueError("no string at %r" % text[i - 1:])
    units = []
    while True:
        if i >= len(text):
            raise ValueError("unterminated string in %r" % text)
        c = text[i]
        if c == '"':
            i += 1
            break
        if c != "\\":
            units.append(ord(c))
            i += 1
            continue
        e = text[i + 1:i + 2]
        if e == "x" and not wide:
            units.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif wide and WIDE_UNIT.fullmatch(text, i + 1, i + 5):
            units.append(int(text[i + 1:i + 5], 16))
            i += 5
        else:
            units.append(ord(ESCAPES.get(e, e)))
            i += 2
    if wide:
        value = WideString(b"".join(u.to_bytes(2, "little") for u in units)
                           .decode("utf-16-le", "surrogatepass"))
    else:
        value = AnsiString(bytes(units))
    if text.startswith("...", i):
        value.cut = True
        i += 3
    return value, i


def parse_args(text):
    """Relay arguments: hex numbers, each maybe followed by a quoted string."""
    args = []
    i = 0
    while i < len(text):
        m = NUMBER.match(text, i)
        if not m:
            raise ValueError("bad relay arguments: %r" % text)
        number = int(m.group(0), 16)
        start, i = i, m.end()
        string = None
        if text.startswith(' "', i) or text.startswith(' L"', i):
            string, i = parse_string(text, i + 1)
        args.append(Arg(number, string, text[start:i]))
        if i < len(text):
            if text[i] != ",":
                raise ValueError("bad relay arguments: %r" % text)
            i += 1
    return args


def shows(want, got):
    """Whether got, as the trace has it, stands for want: equal, or, where
    the trace cut got, a start of a longer want."""
    if getattr(got, "cut", False):
        kind = bytes if isinstance(got, bytes) else str
        return isinstance(want, kind) and len(got) >= MIN_CUT and \
            len(want) > len(got) and want.startswith(got)
    return want == got


def read(path):
    """Every line of a trace file."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return [Line(i, t) for i, t in enumerate(text.splitlines())]


def of_process(lines, pid):
    return [line for line in lines if line.pid == pid]


def first(lines, test):
    """The first line passing test, or None."""
    return next((line for line in lines if test(line)), None)


def loader_pid(lines, folder):
    """The first process that loads a module from folder (a Windows path,
    any case), or None."""
    prefix = folder.rstrip("\\").lower() + "\\"
    line = first(lines, lambda l: l.kind == "load" and l.path.lower().startswith(prefix))
    return line.pid if line else None


class Call:
    """A Call line with the Ret line that ends it (None: it never returned
    within the trace)."""
    __slots__ = ("call", "ret")

    def __init__(self, call, ret=None):
        self.call, self.ret = call, ret

    @property
    def ms(self):
        """Time inside the call, from +timestamp; None without."""
        if self.ret is None or self.call.time is None or self.ret.time is None:
            return None
        return (self.ret.time - self.call.time) * 1000


def calls(lines):
    """The relay calls in the order made, each with its return; a Ret with
    no Call seen before it gives a Call whose call is None."""
    out = []
    open_calls = {}                 # (pid, tid) -> [Call], innermost last
    for line in lines:
        if line.kind == "call":
            made = Call(line)
            out.append(made)
            open_calls.setdefault((line.pid, line.tid), []).append(made)
        elif line.kind == "ret":
            stack = open_calls.get((line.pid, line.tid), [])
            for k in range(len(stack) - 1, -1, -1):
                c = stack[k].call
                if c.function == line.function and c.module.lower() == line.module.lower():
                    stack[k].ret = line
                    del stack[k:]
                    break
            else:
                out.append(Call(None, line))
    return out
