#!/usr/bin/env python3
"""End-to-end scenarios of langinst.exe under Wine.

Run by run.sh, which sets up Xvfb and the prefix and exports:
  WINEPREFIX, DISPLAY, ...   the Wine set-up (see wine-env.sh)
  QLI_INSTALLER              langinst.exe to test
  QLI_DRIVER                 driver.exe
  QLI_SCRATCH                a scratch folder; D: is mapped to QLI_SCRATCH/d
  QLI_E2E_DIR                this folder (for wine-env.sh)

Each scenario lays out a registry state, the installer's folder D:\\Pack and
Quillfen's folder C:\\Quillfen, runs the installer through the driver with the
relay trace on, and checks: the boxes (caption, text, icon), the exit code,
every file on D: and in C:\\Quillfen afterwards, and the installer's own calls
in the trace: the key opened once with read access, each copy with its source,
destination and fail-if-exists FALSE, each box with no owner and its style, and
where the key is closed.

Usage: scenarios.py [-k SUBSTRING] [-v]
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

CAPTION = b"Quillfen Language Installer"
NOT_INSTALLED = (b"Quillfen is not installed on this machine\r"
                 b"Please install Quillfen first, then run this application again")
LNG_OK = (b"QUILLFEN.LNG was successfully installed\r\r"
          b"If you have a copy of Quillfen running,\r"
          b"interface updates will be available when you restart the program")
LNG_FAILED = (b"Cannot copy the Language file into the program directory.\r\r"
              b"Make sure you have access rights to create files there and\r"
              b"the file QUILLFEN.LNG is not write-protected")
APP_ERROR_CAPTION = b"Application Error"
APP_ERROR_TEXT = re.compile(
    rb"Exception ERegistryException in module langinst\.exe at ([0-9A-F]{8})\.\r\n"
    rb"Invalid data type for 'EXE Path'\.\r\n\Z")

MB_ICONERROR = 0x10
MB_ICONINFORMATION = 0x40
MB_TASKMODAL = 0x2000
KEY_READ = 0x20019
HKCU = 0x80000001
SUBKEY = b"Software\\Omvek\\Quillfen"

REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 2, 3, 4, 7

LNG = b"; Quillfen interface texts, test pack\r\nMenuFile=File\r\n"
EXE = b"MZ not really Quillfen\r\n"


def upper_ascii(name):
    return bytes(c - 32 if 0x61 <= c <= 0x7A else c for c in name)


def file_failed(arg):
    name = upper_ascii(arg)
    return (b"Cannot copy the file " + name + b" into the program directory.\r\r"
            b"Make sure you have access rights to create files there and\r"
            b"the file " + name + b" is not write-protected")


# Expected boxes: (kind, text); kind picks caption and style.
def error(text):
    return ("error", text)


def info(text):
    return ("info", text)


APP_ERROR = ("apperror", None)
BOX_STYLE = {"error": MB_ICONERROR, "info": MB_ICONINFORMATION,
             "apperror": MB_TASKMODAL | MB_ICONERROR}


def utf16(text, nul=True):
    data = text.encode("utf-16-le")
    return data + b"\0\0" if nul else data


def value(data, kind=REG_SZ, name="EXE Path"):
    """A registry value; str data is stored as UTF-16 with its NUL."""
    if isinstance(data, str):
        data = utf16(data)
    return (name, kind, data)


GOOD_PATH = value("C:\\Quillfen\\quillfen.exe")


class Case:
    def __init__(self, name, boxes, values=(GOOD_PATH,), root="HKEY_CURRENT_USER",
                 args=b"", argv=None, pack=None, pack_lng=True, prog=None,
                 prog_exe=True, drive_d=None, program=b"D:\\Pack\\langinst.exe",
                 workdir="C:\\", dismiss="o", lands=(), env=None, codepage="cp1252",
                 installer_name=b"langinst.exe"):
        self.name = name
        self.boxes = list(boxes)
        self.values = values            # None: no key at all
        self.root = root
        self.args = args if isinstance(args, bytes) else args.encode()
        self.argv = argv if argv is not None else self.args.split()
        self.pack = dict(pack or {})
        if pack_lng:
            self.pack.setdefault(b"QUILLFEN.LNG", LNG)
        self.prog = dict(prog or {})
        if prog_exe:
            self.prog.setdefault(b"quillfen.exe", EXE)
        self.drive_d = dict(drive_d or {})  # files elsewhere on D:, path -> bytes
        self.program = program
        self.workdir = workdir
        self.dismiss = dismiss
        self.lands = list(lands)
        self.exit_code = 1 if self.boxes == [APP_ERROR] else 0
        self.env = env or {}
        self.codepage = codepage        # the ANSI code page the run has
        self.installer_name = installer_name  # in D:\\Pack

    @property
    def installed(self):
        return self.boxes and self.boxes[0] != APP_ERROR and \
            self.boxes[0] != error(NOT_INSTALLED)

    def command_line(self):
        return self.program + (b" " + self.args if self.args else b"")


def installed_ok(*names):
    return list(names) + [b"QUILLFEN.LNG"]


CASES = [
    # Not installed, in all its forms: one error box, nothing copied.
    Case("not installed: key missing", [error(NOT_INSTALLED)], values=None),
    Case("not installed: key only under HKEY_LOCAL_MACHINE", [error(NOT_INSTALLED)],
         root="HKEY_LOCAL_MACHINE"),
    Case("not installed: value missing", [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen\\quillfen.exe", name="Path")]),
    Case("not installed: empty string", [error(NOT_INSTALLED)], values=[value("")]),
    Case("not installed: REG_SZ with no data at all", [error(NOT_INSTALLED)],
         values=[value(b"")]),
    Case("not installed: zero-length REG_BINARY", [error(NOT_INSTALLED)],
         values=[value(b"", REG_BINARY)]),
    Case("not installed: path names a folder", [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen")]),
    Case("not installed: folder path with trailing backslash", [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen\\")]),
    Case("not installed: the executable was removed", [error(NOT_INSTALLED)],
         prog_exe=False, prog={b"QUILLFEN.LNG": b"old"}, args="extra.dat",
         pack={b"extra.dat": b"x"}),
    Case("not installed: REG_EXPAND_SZ reference left unexpanded", [error(NOT_INSTALLED)],
         values=[value("%QLI_PROGRAM_DIR%\\quillfen.exe", REG_EXPAND_SZ)],
         env={"QLI_PROGRAM_DIR": "C:\\Quillfen"}),

    # Wrong value types: the error report, exit code 1, nothing copied.
    Case("REG_DWORD: Application Error, exit 1", [APP_ERROR],
         values=[value(b"\x01\0\0\0", REG_DWORD)], args="extra.dat",
         pack={b"extra.dat": b"x"}),
    Case("REG_BINARY holding a path: Application Error", [APP_ERROR],
         values=[value("C:\\Quillfen\\quillfen.exe".encode("utf-16-le"), REG_BINARY)]),
    Case("REG_MULTI_SZ: Application Error", [APP_ERROR],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe") + b"\0\0", REG_MULTI_SZ)]),

    # Installed: the value in its accepted shapes.
    Case("installed, no arguments", [info(LNG_OK)], lands=installed_ok()),
    Case("installed: REG_SZ without its NUL", [info(LNG_OK)],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe", nul=False))],
         lands=installed_ok()),
    Case("installed: data after an embedded NUL is ignored", [info(LNG_OK)],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe") + utf16("D:\\Pack\\x"))],
         lands=installed_ok()),
    Case("installed: REG_EXPAND_SZ without references", [info(LNG_OK)],
         values=[value("C:\\Quillfen\\quillfen.exe", REG_EXPAND_SZ)],
         lands=installed_ok()),
    Case("installed: value name matched without regard to case", [info(LNG_OK)],
         values=[value("C:\\Quillfen\\quillfen.exe", name="exe PATH")],
         lands=installed_ok()),

    # Arguments.
    Case("a missing and a present argument", [error(file_failed(b"a.txt")), info(LNG_OK)],
         args="a.txt b.txt", pack={b"b.txt": b"bee\r\n"}, lands=installed_ok(b"b.txt")),
    Case("quoted arguments with blanks", [error(file_failed(b"gone file.txt")), info(LNG_OK)],
         args='"Read Me.txt" "gone file.txt"', argv=[b"Read Me.txt", b"gone file.txt"],
         pack={b"Read Me.txt": b"read me\r\n"}, lands=installed_ok(b"Read Me.txt")),
    Case("quotes inside a word, tabs between words", [info(LNG_OK)],
         args=b'b.txt\t"Read "Me.txt  \t ', argv=[b"b.txt", b"Read Me.txt"],
         pack={b"b.txt": b"bee", b"Read Me.txt": b"rm"},
         lands=installed_ok(b"b.txt", b"Read Me.txt")),
    Case("language file missing", [error(LNG_FAILED)], pack_lng=False,
         args="extra.dat", pack={b"extra.dat": b"extra"}, lands=[b"extra.dat"]),
    Case("every copy fails: N + 1 error boxes, exit 0",
         [error(file_failed(b"a.txt")), error(file_failed(b"Sub\\c.bin")), error(LNG_FAILED)],
         pack_lng=False, args="a.txt Sub\\c.bin"),
    Case("existing destinations replaced", [info(LNG_OK)], args="extra.dat",
         pack={b"extra.dat": b"new extra"},
         prog={b"QUILLFEN.LNG": b"old language file, longer than the new one" * 20,
               b"extra.dat": b"old"},
         lands=installed_ok(b"extra.dat")),
    Case("the language file named as an argument is copied twice", [info(LNG_OK)],
         args="QUILLFEN.LNG", lands=installed_ok(b"QUILLFEN.LNG")),
    Case("subfolders: present on both sides, missing on the program side",
         [error(file_failed(b"other\\x.bin")), info(LNG_OK)],
         args="sub\\data.bin other\\x.bin",
         pack={b"sub\\data.bin": b"data", b"other\\x.bin": b"x"},
         prog={b"sub\\keep.txt": b"keep"},
         lands=installed_ok(b"sub\\data.bin")),
    Case("absolute and parent names are used as given",
         [error(file_failed(b"C:\\Quillfen\\quillfen.exe")), info(LNG_OK)],
         args="C:\\Quillfen\\quillfen.exe ..\\Top.txt",
         drive_d={b"Top.txt": b"top"},
         lands=[(b"..\\Top.txt", "Top.txt")] + installed_ok()),
    Case("only a to z are upper-cased in the notice",
         [error(file_failed(b"\xe9t\xe9 na\xefve.TXT")),
          error(b"Cannot copy the file @AZ[`{~].TXT into the program directory.\r\r"
                b"Make sure you have access rights to create files there and\r"
                b"the file @AZ[`{~].TXT is not write-protected"),
          info(LNG_OK)],
         args=b'caf\xe9.txt "\xe9t\xe9 na\xefve.txt" @az[`{~].txt',
         argv=[b"caf\xe9.txt", b"\xe9t\xe9 na\xefve.txt", b"@az[`{~].txt"],
         pack={b"caf\xe9.txt": b"cafe"}, lands=installed_ok(b"caf\xe9.txt")),

    # Code page 932, where the second byte of a character may be 0x5C ("\\"):
    # it does not end a directory part, and upper-casing touches only the
    # bytes "a" to "z", whichever character they belong to.
    Case("code page 932: a trail byte 0x5C is no backslash",
         [error(file_failed("ツ表.txt".encode("cp932"))), info(LNG_OK)],
         values=[value("C:\\Quillfen\\表.exe")],
         program=b"D:\\Pack\\" + "ソ.exe".encode("cp932"),
         installer_name="ソ.exe".encode("cp932"),
         args="ソ.txt ツ表.txt".encode("cp932"),
         pack={"ソ.txt".encode("cp932"): b"so"},
         prog={"表.exe".encode("cp932"): EXE}, prog_exe=False,
         lands=installed_ok("ソ.txt".encode("cp932")),
         codepage="cp932", env={"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"}),

    # Where it is started from.
    Case("started by a relative path from another working directory",
         [info(LNG_OK)], args="extra.dat", program=b"..\\Pack\\langinst.exe",
         workdir="D:\\Elsewhere", pack={b"extra.dat": b"the pack's extra"},
         drive_d={b"Elsewhere\\QUILLFEN.LNG": b"decoy", b"Elsewhere\\extra.dat": b"decoy"},
         lands=installed_ok(b"extra.dat")),
    Case("started from its own folder by its bare name", [info(LNG_OK)],
         program=b"langinst.exe", workdir="D:\\Pack", lands=installed_ok()),

    # Dismissing a box otherwise than by OK.
    Case("close button instead of OK: the run goes on",
         [error(file_failed(b"a.txt")), info(LNG_OK)], args="a.txt", dismiss="c",
         lands=installed_ok()),
    Case("Escape instead of OK: the run goes on",
         [error(file_failed(b"a.txt")), info(LNG_OK)], args="a.txt", dismiss="e",
         lands=installed_ok()),
]


# --- running a case -------------------------------------------------------

class Env:
    def __init__(self):
        self.prefix = os.environ["WINEPREFIX"]
        self.installer = os.environ["QLI_INSTALLER"]
        self.driver = os.environ["QLI_DRIVER"]
        self.scratch = os.environ["QLI_SCRATCH"]
        self.e2e_dir = os.environ["QLI_E2E_DIR"]
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.drive_d = os.path.join(self.scratch, "d")
        self.prog_dir = os.path.join(self.drive_c, "Quillfen")
        self.logs = os.path.join(self.scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.drive_d, exist_ok=True)
        link = os.path.join(self.prefix, "dosdevices", "d:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.drive_d, link)
        with open(self.installer, "rb") as f:
            self.installer_bytes = f.read()
        self.image_size, self.text_range = pe_layout(self.installer_bytes)


def pe_layout(image):
    """SizeOfImage and the RVA range of the code section of a PE file."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    size_of_image = struct.unpack_from("<I", image, optional + 56)[0]
    table = optional + optional_size
    for i in range(sections):
        name, vsize, rva = struct.unpack_from("<8sII", image, table + 40 * i)
        if name.rstrip(b"\0") == b".text":
            return size_of_image, (rva, rva + vsize)
    raise ValueError("no .text section")


def unix_name(win_name, codepage="cp1252"):
    """A Windows name in the ANSI code page as Wine spells it on Unix."""
    return win_name.decode(codepage).replace("\\", "/")


def lay_tree(root, files, codepage):
    for name, data in files.items():
        path = os.path.join(root, unix_name(name, codepage))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def snapshot(root):
    tree = {}
    if not os.path.isdir(root):
        return tree
    for base, dirs, files in os.walk(root):
        for d in dirs:
            rel = os.path.relpath(os.path.join(base, d), root)
            tree[rel + "/"] = None
        for f in files:
            path = os.path.join(base, f)
            with open(path, "rb") as fh:
                tree[os.path.relpath(path, root)] = fh.read()
    return tree


def reg_hex(data):
    return ",".join("%02x" % b for b in data)


def reg_body(case):
    lines = ["[-HKEY_CURRENT_USER\\Software\\Omvek]", "",
             "[-HKEY_LOCAL_MACHINE\\Software\\Omvek]", ""]
    if case.values is not None:
        lines.append("[%s\\Software\\Omvek\\Quillfen]" % case.root)
        for name, kind, data in case.values:
            lines.append('"%s"=hex(%x):%s' % (name, kind, reg_hex(data)))
    return "\n".join(lines) + "\n"


def apply_registry(env, case):
    with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=env.scratch,
                                     delete=False) as f:
        f.write(reg_body(case))
        body = f.name
    try:
        subprocess.run(["bash", "-c", 'source "$1/wine-env.sh" && qli_reg_apply "$2"',
                        "_", env.e2e_dir, body], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
    finally:
        os.remove(body)


def prepare(env, case):
    for path in (env.drive_d, env.prog_dir):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    pack = dict(case.pack)
    pack[case.installer_name] = env.installer_bytes
    lay_tree(os.path.join(env.drive_d, "Pack"), pack, case.codepage)
    lay_tree(env.drive_d, case.drive_d, case.codepage)
    lay_tree(env.prog_dir, case.prog, case.codepage)
    apply_registry(env, case)


def expected_trees(env, case):
    """What D: and C:\\Quillfen must hold after the run, and the files that
    must land outside C:\\Quillfen (path under drive_c -> content)."""
    before_d = snapshot(env.drive_d)
    after_prog = snapshot(env.prog_dir)
    outside = {}
    for item in case.lands:
        if isinstance(item, tuple):
            source, dest = item
            outside[dest] = read(os.path.join(env.drive_d, "Pack",
                                              unix_name(source, case.codepage)))
            target = os.path.join(env.drive_c, dest)
            if os.path.lexists(target):
                os.remove(target)
        else:
            after_prog[unix_name(item, case.codepage)] = read(
                os.path.join(env.drive_d, "Pack", unix_name(item, case.codepage)))
    return before_d, after_prog, outside


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- the relay trace --------------------------------------------------------

CALL = re.compile(r"^([0-9a-f]+):[0-9a-f]+:Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
LOADED = re.compile(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded L"(.*)" at ([0-9a-f]+): ')


def parse_args(text):
    """Relay arguments: hex numbers, each maybe followed by a quoted string."""
    args = []
    i = 0
    while i < len(text):
        m = re.match(r"[0-9a-fA-F]+", text[i:])
        if not m:
            raise ValueError("bad relay arguments: %r" % text)
        number = int(m.group(0), 16)
        i += m.end()
        string = None
        if text.startswith(' "', i) or text.startswith(' L"', i):
            i += 2 if text[i + 1] == '"' else 3
            out = bytearray()
            while text[i] != '"':
                if text[i] == "\\":
                    c = text[i + 1]
                    if c == "x":
                        out.append(int(text[i + 2:i + 4], 16))
                        i += 4
                        continue
                    out += {"n": b"\n", "r": b"\r", "t": b"\t"}.get(c, c.encode("latin-1"))
                    i += 2
                else:
                    out.append(ord(text[i]))
                    i += 1
            i += 1
            if text.startswith("...", i):
                i += 3
                out += b"..."
            string = bytes(out)
        args.append((number, string))
        if i < len(text):
            if text[i] != ",":
                raise ValueError("bad relay arguments: %r" % text)
            i += 1
    return args


def installer_calls(trace_path, pid, env):
    """The installer's own calls of the traced functions, in order."""
    with open(trace_path, "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    me = "%04x" % pid
    base = None
    for line in lines:
        m = LOADED.match(line)
        # The first program the process loads is the installer itself.
        if m and m.group(1) == me and m.group(2).lower().endswith(".exe"):
            base = int(m.group(3), 16)
            break
    if base is None:
        raise ValueError("no load of langinst.exe by process %s in the trace" % me)
    calls = []
    for line in lines:
        m = CALL.match(line)
        if not m or m.group(1) != me:
            continue
        ret = int(m.group(5), 16)
        if not base <= ret < base + env.image_size:
            continue            # called by a system DLL, not by the installer
        calls.append((m.group(3), parse_args(m.group(4))))
    return calls, base


def expected_calls(env, case):
    """The installer's calls: open, copies and boxes in order, close."""
    calls = [("open", HKCU, SUBKEY, 0, KEY_READ)]
    boxes = list(case.boxes)
    if case.installed:
        for name in case.argv + [b"QUILLFEN.LNG"]:
            calls.append(("copy", b"D:\\Pack\\" + name, b"C:\\Quillfen\\" + name, 0))
            if boxes and boxes[0] == error(file_failed(name)):
                calls.append(("box", 0, BOX_STYLE["error"]))
                boxes.pop(0)
    key_opened = case.values is not None and case.root == "HKEY_CURRENT_USER"
    # The reader is released as the error leaves the run, before the report:
    # no handle outlives its owner, even on the way out.
    if key_opened and case.boxes == [APP_ERROR]:
        calls.append(("close",))
    for kind, _ in boxes:
        calls.append(("box", 0, BOX_STYLE[kind]))
    if key_opened and case.boxes != [APP_ERROR]:
        calls.append(("close",))
    return calls


def summarize(calls):
    """The trace in the shape of expected_calls; an unknown call stays as is."""
    out = []
    for func, args in calls:
        if func == "RegOpenKeyExA" and len(args) == 5:
            out.append(("open", args[0][0], args[1][1], args[2][0], args[3][0]))
        elif func == "CopyFileA" and len(args) == 3:
            out.append(("copy", args[0][1], args[1][1], args[2][0]))
        elif func == "MessageBoxA" and len(args) == 4:
            out.append(("box", args[0][0], args[3][0]))
        elif func == "RegCloseKey":
            out.append(("close",))
        else:
            out.append((func, args))
    return out


# --- checking ---------------------------------------------------------------

def run_driver(env, case, index):
    out_path = os.path.join(env.logs, "%02d.out" % index)
    err_path = os.path.join(env.logs, "%02d.trace" % index)
    run_env = dict(os.environ)
    run_env["WINEDEBUG"] = "+pid,+relay,+loaddll"
    run_env.update(case.env)
    command = ["wine", env.driver, "--hex", "--dismiss", case.dismiss, "--timeout", "20",
               case.command_line().hex(), case.workdir]
    # Files, not pipes: Wine's helper processes inherit them and keep a pipe open.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            subprocess.run(command, stdout=out, stderr=err, env=run_env, timeout=60,
                           stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"])
            subprocess.run(["wineserver", "-p"])
            return None, err_path, ["the driver itself hung: wine ended after 60 s"]
    records = []
    problems = []
    with open(out_path, "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                records.append(json.loads(line))
            except ValueError:
                problems.append("unparseable driver line %r" % line)
    return records, err_path, problems


def latin1(text):
    return text.encode("latin-1")


def check(env, case, index, verbose):
    problems = []
    prepare(env, case)
    before_d, after_prog, outside = expected_trees(env, case)
    records, trace, problems = run_driver(env, case, index)
    if records is None:
        return problems

    errors = [r["error"] for r in records if "error" in r]
    problems += ["driver: " + e for e in errors]
    pids = [r["pid"] for r in records if "pid" in r]
    boxes = [r for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]

    # The boxes, in order.
    seen = [(latin1(b["caption"]), latin1(b["text"])) for b in boxes]
    for i in range(max(len(seen), len(case.boxes))):
        got = seen[i] if i < len(seen) else None
        want = case.boxes[i] if i < len(case.boxes) else None
        if want is None:
            problems.append("unexpected box %d: %r" % (i + 1, got))
            continue
        if got is None:
            problems.append("box %d missing: wanted %r" % (i + 1, want))
            continue
        kind, text = want
        if kind == "apperror":
            m = APP_ERROR_TEXT.match(got[1])
            if got[0] != APP_ERROR_CAPTION or not m:
                problems.append("box %d: wanted the Application Error report, got %r"
                                % (i + 1, got))
            else:
                offset = int(m.group(1), 16)
                lo, hi = env.text_range
                if not lo <= offset < hi:
                    problems.append("box %d: address %08X lies outside the code "
                                    "(%08X-%08X)" % (i + 1, offset, lo, hi))
        elif got != (CAPTION, text):
            problems.append("box %d: wanted %r, got %r" % (i + 1, (CAPTION, text), got))

    if exits != [case.exit_code]:
        problems.append("exit code: wanted %d, got %r" % (case.exit_code, exits))

    # The files.
    diff = tree_diff("D:", before_d, snapshot(env.drive_d))
    diff += tree_diff("C:\\Quillfen", after_prog, snapshot(env.prog_dir))
    for dest, data in outside.items():
        target = os.path.join(env.drive_c, dest)
        if not os.path.isfile(target) or read(target) != data:
            diff.append("C:\\%s: wanted a copy of %r" % (dest, data[:60]))
        elif os.path.isfile(target):
            os.remove(target)
    problems += diff

    # The installer's calls.
    if len(pids) == 1:
        try:
            calls, base = installer_calls(trace, pids[0], env)
            got = summarize(calls)
            want = expected_calls(env, case)
            if got != want:
                problems.append("calls in the relay trace differ:\n      wanted %s\n"
                                "      got    %s" % (fmt_calls(want), fmt_calls(got)))
        except (ValueError, IndexError) as e:
            problems.append("relay trace: %s" % e)
    else:
        problems.append("driver reported no installer process")

    if verbose:
        for b in boxes:
            print("      box %d at %d ms: %r" % (b["box"], b["ms"], b["caption"]))
    return problems


def with_logs(env, index, problems):
    if problems:
        problems.append("logs: %s/%02d.out, %02d.trace" % (env.logs, index, index))
    return problems


def fmt_calls(calls):
    out = []
    for c in calls:
        if c[0] == "open":
            out.append("open(%08x,%r,%d,%08x)" % (c[1], c[2], c[3], c[4]))
        elif c[0] == "copy":
            out.append("copy(%r,%r,%d)" % (c[1], c[2], c[3]))
        elif c[0] == "box":
            out.append("box(owner %08x, style %08x)" % (c[1], c[2]))
        else:
            out.append(repr(c))
    return "[" + ", ".join(out) + "]"


def tree_diff(label, want, got):
    problems = []
    for name in sorted(set(want) | set(got)):
        if name not in got:
            problems.append("%s: %s missing" % (label, name))
        elif name not in want:
            problems.append("%s: %s should not be there" % (label, name))
        elif want[name] != got[name]:
            problems.append("%s: %s holds %r, wanted %r"
                            % (label, name, got[name][:60], want[name][:60]))
    return problems


def guard_check(env):
    """The driver's guard: a program that never ends is ended, and the run
    fails instead of hanging."""
    out_path = os.path.join(env.logs, "guard.out")
    with open(out_path, "wb") as out, open(os.path.join(env.logs, "guard.err"), "wb") as err:
        status = subprocess.run(["wine", env.driver, "--timeout", "2",
                                 "C:\\windows\\system32\\notepad.exe", "C:\\"],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                timeout=60).returncode
    records = [json.loads(line) for line in read(out_path).decode("latin-1").splitlines()
               if line.startswith("{")]
    problems = []
    if status != 2:
        problems.append("driver exit code %d, wanted 2" % status)
    if not any(r.get("error", "").startswith("timeout") for r in records):
        problems.append("no timeout reported: %r" % records)
    if any("exit" in r for r in records):
        problems.append("an exit code was reported for a run that was ended")
    if still_running(env.prefix, "notepad.exe"):
        problems.append("notepad.exe still runs after the guard")
    return problems


def still_running(prefix, program):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = read("/proc/%s/cmdline" % pid)
            environ = read("/proc/%s/environ" % pid)
        except OSError:
            continue
        if program.encode() in cmdline and \
                ("WINEPREFIX=" + prefix).encode() + b"\0" in environ + b"\0":
            return True
    return False


GUARD_NAME = "driver guard: a run that hangs is ended and fails"


def main(argv):
    only = None
    verbose = False
    i = 0
    while i < len(argv):
        if argv[i] == "-k" and i + 1 < len(argv):
            only = argv[i + 1]
            i += 2
        elif argv[i] == "-v":
            verbose = True
            i += 1
        else:
            print(__doc__)
            return 2
    env = Env()
    checks = [(case.name, lambda index=index, case=case: with_logs(
                  env, index, check(env, case, index, verbose)))
              for index, case in enumerate(CASES, 1)]
    checks.append((GUARD_NAME, lambda: guard_check(env)))
    passed = failed = 0
    for name, run in checks:
        if only and only not in name:
            continue
        start = time.monotonic()
        try:
            problems = run()
        except Exception as e:  # a broken case fails; the others still run
            problems = ["%s: %s" % (type(e).__name__, e)]
        took = time.monotonic() - start
        if problems:
            failed += 1
            print("FAIL %-66s %5.1f s" % (name, took))
            for p in problems:
                print("     " + p)
        else:
            passed += 1
            print("ok   %-66s %5.1f s" % (name, took))
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
