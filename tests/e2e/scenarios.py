#!/usr/bin/python3
"""End-to-end scenarios of langinst.exe under Wine.

Run by run.sh, which sets up Xvfb and the prefix and exports:
  DISPLAY, ...               the Wine set-up (see wine-env.sh)
  QLI_PREFIXES               prefixes separated by ":", one for each worker:
                             the cases run in parallel, one at a time in each
  QLI_INSTALLER              langinst.exe to test (UTF-8 as its ANSI code page)
  QLI_INSTALLER_SYSTEM_CP    the same program keeping the system's code page
  QLI_DRIVER                 driver.exe, with holder.exe beside it
  QLI_SCRATCH                a scratch folder; D: of worker N is QLI_SCRATCH/dN
  QLI_SMALL_DRIVE            a 1 MiB tmpfs, E: of the first worker (or
  QLI_SMALL_DRIVE_ERROR      why it could not be mounted)
  QLI_E2E_DIR                this folder (for wine-env.sh)

Each scenario lays out a registry state, the installer's folder (D:\\Pack
unless the case says otherwise) and Quillfen's folder (C:\\Quillfen), starts
holder.exe on the files it holds open, runs the installer through the driver
with the relay trace on (once, or again on what the run before left), and
checks: the boxes (caption, text, icon), the exit code, every file on D:, E:
and the case's folders on C: afterwards with its read-only bit, no temporary
left behind, and the installer's own calls in the trace: the one-run mutex
taken before the key is opened and released at the end, the key opened once
with read access, the existence test of the registered executable, for each
file the steps of its placement (leftover removed and checked gone, copy to
the temporary, read-only bit cleared, flush, write-through rename, the retries
of a refused rename, the copy in place, clean-up) with their names, flags and
handles, each box with no owner and its style, and where the key is closed.
A check of its own starts two installers at once on a large pack; those of
attack_scenarios.py set the run with raised rights against an ordinary
user's moves.

Names are text (str) in the table. They travel as the run's code pages say:
to the driver in the locale's code page (or UTF-8 in its wide mode), in the
installer's own calls in its code page (UTF-8 for langinst.exe), on Unix in
UTF-8. Boxes are compared byte for byte as the driver reads them: in the
locale's code page, or as UTF-16 in the wide mode.

Usage: scenarios.py [-k SUBSTRING] [-v]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pefile

import relaytrace

CAPTION = "Quillfen Language Installer"
NOT_INSTALLED = ("Quillfen is not installed on this machine\r"
                 "Please install Quillfen first, then run this application again")
LNG_OK = ("QUILLFEN.LNG was successfully installed\r\r"
          "If you have a copy of Quillfen running,\r"
          "interface updates will be available when you restart the program")
LNG_FAILED = ("Cannot copy the Language file into the program directory.\r\r"
              "Make sure you have access rights to create files there and\r"
              "the file QUILLFEN.LNG is not write-protected")
APP_ERROR_CAPTION = "Application Error"
APP_ERROR_TEXT = re.compile(
    r"Exception ERegistryException in module langinst\.exe at ([0-9A-F]{8})\.\r\n"
    r"Invalid data type for 'EXE Path'\.\r\n\Z")

MB_ICONERROR = 0x10
MB_ICONINFORMATION = 0x40
MB_TASKMODAL = 0x2000
KEY_READ = 0x20019
HKCU = 0x80000001
SUBKEY = b"Software\\Omvek\\Quillfen"
FILE_ATTRIBUTE_READONLY = 0x1
FILE_ATTRIBUTE_HIDDEN = 0x2
FILE_ATTRIBUTE_SYSTEM = 0x4
DOS_ATTRIBUTES_XATTR = "user.DOSATTRIB"
FILE_ATTRIBUTE_NORMAL = 0x80
# What Wine reports for every plain file: FILE_ATTRIBUTE_ARCHIVE.
WINE_FILE_ATTRIBUTES = 0x20
# The attributes SetFileAttributesA accepts.
SETTABLE_ATTRIBUTES = 0x31A6
MOVEFILE_REPLACE_EXISTING = 1
MOVEFILE_WRITE_THROUGH = 8
GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
FILE_SHARE_READ = 1
SHARE_ALL = 7                   # FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
OPEN_EXISTING = 3
CREATE_NEW = 1
DELETE = 0x10000
FILE_READ_ATTRIBUTES = 0x80
FILE_WRITE_ATTRIBUTES = 0x100
FILE_ATTRIBUTE_TEMPORARY = 0x100
FILE_FLAG_BACKUP_SEMANTICS = 0x02000000
FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000
FILE_FLAG_DELETE_ON_CLOSE = 0x04000000
INVALID_HANDLE_VALUE = 0xFFFFFFFF
INFINITE = 0xFFFFFFFF
# A refused flush or rename: tried this often, this many ms apart.
BUSY_TRIES = 10
BUSY_PAUSE_MS = 100
# One run at a time in the Windows session.
MUTEX_NAME = b"Local\\QuillfenLanguageInstaller"
MUTEX = ("mutex", MUTEX_NAME)
# A handle that no traced call made: the lock of the C++ run-time linked into
# the installer, which closes it as the process exits.
RUNTIME_LOCK = ("handle", None)
# The process's own token, asked whether the run may be raised to an
# administrator's rights (never under Wine, whose token is always "full"):
# OpenProcessToken's handle comes back through a pointer, which the trace
# does not show, so it is named where GetTokenInformation first takes it.
CURRENT_PROCESS = 0xFFFFFFFF
TOKEN_QUERY = 0x8
TOKEN_ELEVATION_TYPE = 18
TOKEN = ("token",)
TEMPORARY_SUFFIX = "~new"

REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 2, 3, 4, 7

LANGUAGE_FILE = "QUILLFEN.LNG"
LNG = b"; Quillfen interface texts, test pack\r\nMenuFile=File\r\n"
EXE = b"MZ not really Quillfen\r\n"
OLD_LNG = b"; the language file of the version before\r\n"


def file_failed(name):
    # Only a to z: no other letter, and no byte of a double-byte character.
    shown = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in name)
    return ("Cannot copy the file " + shown + " into the program directory.\r\r"
            "Make sure you have access rights to create files there and\r"
            "the file " + shown + " is not write-protected")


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


def directory_part(path):
    """Up to and including the last \\, / or : (the characters, so never the
    second byte of a double-byte one)."""
    ends = [path.rfind(c) for c in "\\/:"]
    return path[:max(ends) + 1]


NO_KEY = ()


class Hold:
    """A file held open by holder.exe while the installer runs: a Windows
    path, the share mode ("r", "rw" or "rwd") and access ("r" or "rw"), and
    whether it is mapped into memory besides."""

    def __init__(self, path, share="r", access="r", mapped=False):
        self.path, self.share, self.access, self.mapped = path, share, access, mapped

    @property
    def refuses_copy(self):
        """Whether a plain CopyFileA onto the file fails while it is held:
        measured under Wine, with 32 for a holder that does not share write
        and 1224 for a mapping; a rename onto it fails whatever it shares."""
        return self.mapped or "w" not in self.share

    def arguments(self):
        return ["--share", self.share, "--access", self.access] + \
            (["--map"] if self.mapped else [])


class Case:
    """One run, or runs runs one after the other on what the run before
    left. Names are str; fails maps a file name to the step where its
    placement fails ("copy": nothing copied; "cut": the copy fails part-way,
    leaving its temporary; "readonly"; "rename": refused each time it is
    tried; "leftover"); a file with a failure box and no entry fails at
    "copy". holds: the files held open while it runs (Hold)."""

    def __init__(self, name, exit_code, boxes, values=None, root="HKEY_CURRENT_USER",
                 args="", argv=None, pack=None, pack_lng=True, pack_dir="D:\\Pack",
                 prog=None, prog_exe=True, prog_dir="C:\\Quillfen", drive_d=None,
                 program=None, workdir="C:\\", dismiss="o", lands=(), env=None,
                 codepage="cp1252", installer="utf8", installer_name="langinst.exe",
                 wide=False, fails=None, readonly=(), exe_epoch=False, holds=(),
                 runs=1, hidden=None):
        self.name = name
        self.exit_code = exit_code
        self.boxes = list(boxes)
        self.prog_dir = prog_dir
        # The default names quillfen.exe in prog_dir; None: no key at all.
        self.values = [value(prog_dir + "\\quillfen.exe")] if values is None else values
        if values is NO_KEY:
            self.values = None
        self.root = root
        self.args = args
        self.argv = argv if argv is not None else args.split()
        self.pack = dict(pack or {})
        if pack_lng:
            self.pack.setdefault(LANGUAGE_FILE, LNG)
        self.pack_dir = pack_dir
        self.prog = dict(prog or {})
        if prog_exe:
            self.prog.setdefault("quillfen.exe", EXE)
        self.drive_d = dict(drive_d or {})  # files elsewhere on D:, path -> bytes
        self.installer_name = installer_name
        self.program = program if program is not None else pack_dir + "\\" + installer_name
        self.workdir = workdir
        self.dismiss = dismiss
        self.lands = list(lands)
        self.env = env or {}
        self.codepage = codepage        # the locale's ANSI code page
        self.installer = installer      # "utf8" or "system"
        self.wide = wide                # the driver's wide mode
        self.fails = dict(fails or {})
        self.readonly = list(readonly)  # Windows paths of read-only files
        self.exe_epoch = exe_epoch      # the registered executable dated 1970
        self.holds = list(holds)
        # Windows paths of files given the hidden and system bits of the
        # value (Wine keeps them in the extended attribute user.DOSATTRIB).
        self.hidden = dict(hidden or {})
        # Runs after the first start from what the one before left, which
        # must have left no temporary.
        self.runs = runs
        if runs > 1 and self.leftovers():
            raise ValueError("%s: a case of several runs with leftovers" % name)

    @property
    def installer_cp(self):
        """The code page of the installer's own ANSI calls."""
        return "utf-8" if self.installer == "utf8" else self.codepage

    @property
    def installed(self):
        return bool(self.boxes) and self.boxes[0] != APP_ERROR and \
            self.boxes[0] != error(NOT_INSTALLED)

    def command_line(self):
        return self.program + (" " + self.args if self.args else "")

    def registered_path(self):
        """EXE Path as the installer reads it; None where it reads none or
        raises the error report."""
        if self.values is None or self.root != "HKEY_CURRENT_USER":
            return None
        for name, kind, data in self.values:
            if name.lower() != "exe path":
                continue
            if not data:
                return ""
            if kind not in (REG_SZ, REG_EXPAND_SZ):
                return None
            return data.decode("utf-16-le", "surrogatepass").split("\0")[0]
        return None

    def fail_step(self, name):
        if name in self.fails:
            return self.fails[name]
        # A held destination fails, or not, as its hold says.
        if self.hold_of(win_join(self.prog_dir, name)):
            return None
        if name == LANGUAGE_FILE and error(LNG_FAILED) in self.boxes:
            return "copy"
        if error(file_failed(name)) in self.boxes:
            return "copy"
        return None

    def hold_of(self, path):
        """The hold on a Windows path, or None."""
        return next((h for h in self.holds if h.path.lower() == path.lower()), None)

    def is_readonly(self, path):
        return any(p.lower() == path.lower() for p in self.readonly)

    def hidden_bits(self, path):
        """The hidden and system bits a Windows path is given before the run."""
        return next((bits for p, bits in self.hidden.items() if p.lower() == path.lower()), 0)

    def pack_names(self, program_dir):
        """The files the run installs, as full paths compared without regard
        to case (GetFullPathNameA drops "." and ".." and trailing dots and
        blanks)."""
        return {full_path(program_dir + n) for n in self.argv + [LANGUAGE_FILE]}

    def source_present(self, name):
        """Whether the pack's file for name is there to be read: in the pack,
        elsewhere on D:, or in the program folder when the pack is there."""
        want = full_path(win_join(self.pack_dir, name))
        laid = [win_join(self.pack_dir, n) for n in self.pack] + \
            [win_join("D:\\", n) for n in self.drive_d] + \
            [win_join(self.prog_dir, n) for n in self.prog]
        return any(full_path(p) == want for p in laid)

    def old_present(self, name):
        """Whether an old file lies where name is installed."""
        want = full_path(win_join(self.prog_dir, name))
        return any(full_path(win_join(self.prog_dir, n)) == want for n in self.prog)

    def direct(self, name, program_dir):
        """Whether name is copied straight over its destination: its
        temporary's path or name would pass Windows' limits, or is a file
        the run installs."""
        temporary = program_dir + name + TEMPORARY_SUFFIX
        return past_limits(temporary) or full_path(temporary) in self.pack_names(program_dir)

    def leftovers(self):
        """Names whose temporary is in the program folder before the run."""
        out = set()
        for path in self.prog:
            head, sep, _ = path.partition(TEMPORARY_SUFFIX)
            if sep and (path.endswith(TEMPORARY_SUFFIX) or
                        path[len(head) + len(sep)] == "\\"):
                out.add(head)
        return out


def units(text):
    """UTF-16 units, as Windows counts its path limits."""
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def past_limits(path):
    """More than 259 units in the path or 255 in its last name."""
    return units(path) > 259 or units(path[len(directory_part(path)):]) > 255


def full_path(path):
    return full_windows_path(path).lower()


def full_windows_path(path):
    """As GetFullPathNameA gives an absolute path: "." and ".." resolved,
    trailing dots and blanks of a name dropped."""
    parts = []
    for part in path.split("\\"):
        part = part.rstrip(". ") if part not in (".", "..") else part
        if part == ".":
            continue
        if part == ".." and parts:
            parts.pop()
            continue
        parts.append(part)
    return "\\".join(parts)


def installed_ok(*names):
    return list(names) + [LANGUAGE_FILE]


def long_name(length):
    """A file name that makes C:\\Quillfen\\NAME length characters long."""
    stem, end = "long-name-", ".dat"
    return stem + "x" * (length - len("C:\\Quillfen\\") - len(stem) - len(end)) + end


CP932 = {"codepage": "cp932", "env": {"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"}}
# Path components of 240 bytes in UTF-8 (80 characters): two of them put the
# pack well past 260 bytes while staying under 260 characters.
LONG_A = "言語パック" * 16
LONG_B = "日本語版" * 20
BIG_LNG = (b"; a language file larger than the drive\r\n" +
           b"MenuFile=File\r\n" * 110000)[:1536 * 1024]


def held_language_file(how, exit_code, **hold):
    """The installed language file held while the pack is installed: copied
    in place (exit 0) or refused with the old file whole (exit 4)."""
    held = Hold("C:\\Quillfen\\QUILLFEN.LNG", **hold)
    if exit_code == 0:
        return Case("installed language file held, %s: copied in place, exit 0" % how,
                    0, [info(LNG_OK)], prog={LANGUAGE_FILE: OLD_LNG}, holds=[held],
                    lands=installed_ok())
    return Case("installed language file held, %s: refused in place too, old file "
                "whole, exit 4" % how, 4, [error(LNG_FAILED)],
                prog={LANGUAGE_FILE: OLD_LNG}, holds=[held])


CASES = [
    # Not installed, in all its forms: one error box, nothing copied, exit 2.
    Case("not installed: key missing", 2, [error(NOT_INSTALLED)], values=NO_KEY),
    Case("not installed: key only under HKEY_LOCAL_MACHINE", 2, [error(NOT_INSTALLED)],
         root="HKEY_LOCAL_MACHINE"),
    Case("not installed: value missing", 2, [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen\\quillfen.exe", name="Path")]),
    Case("not installed: empty string", 2, [error(NOT_INSTALLED)], values=[value("")]),
    Case("not installed: REG_SZ with no data at all", 2, [error(NOT_INSTALLED)],
         values=[value(b"")]),
    Case("not installed: zero-length REG_BINARY", 2, [error(NOT_INSTALLED)],
         values=[value(b"", REG_BINARY)]),
    Case("not installed: path names a folder", 2, [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen")]),
    Case("not installed: folder path with trailing backslash", 2, [error(NOT_INSTALLED)],
         values=[value("C:\\Quillfen\\")]),
    Case("not installed: the executable was removed", 2, [error(NOT_INSTALLED)],
         prog_exe=False, prog={LANGUAGE_FILE: b"old"}, args="extra.dat",
         pack={"extra.dat": b"x"}),
    Case("not installed: REG_EXPAND_SZ reference left unexpanded", 2,
         [error(NOT_INSTALLED)],
         values=[value("%QLI_PROGRAM_DIR%\\quillfen.exe", REG_EXPAND_SZ)],
         env={"QLI_PROGRAM_DIR": "C:\\Quillfen"}),
    # A wildcard names no file, even where it would match the real one: no
    # existence test is made at all.
    Case("not installed: * in the path, matching the real executable", 2,
         [error(NOT_INSTALLED)], values=[value("C:\\Quillfen\\quill*.exe")]),
    Case("not installed: ? in the path, matching the real executable", 2,
         [error(NOT_INSTALLED)], values=[value("C:\\Quillfen\\quillfen.ex?")]),

    # Wrong value types: the error report, exit code 1, nothing copied.
    Case("REG_DWORD: Application Error, exit 1", 1, [APP_ERROR],
         values=[value(b"\x01\0\0\0", REG_DWORD)], args="extra.dat",
         pack={"extra.dat": b"x"}),
    Case("REG_BINARY holding a path: Application Error", 1, [APP_ERROR],
         values=[value("C:\\Quillfen\\quillfen.exe".encode("utf-16-le"), REG_BINARY)]),
    Case("REG_MULTI_SZ: Application Error", 1, [APP_ERROR],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe") + b"\0\0", REG_MULTI_SZ)]),

    # Installed: the value in its accepted shapes.
    Case("installed, no arguments", 0, [info(LNG_OK)], lands=installed_ok()),
    Case("installed: REG_SZ without its NUL", 0, [info(LNG_OK)],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe", nul=False))],
         lands=installed_ok()),
    Case("installed: data after an embedded NUL is ignored", 0, [info(LNG_OK)],
         values=[value(utf16("C:\\Quillfen\\quillfen.exe") + utf16("D:\\Pack\\x"))],
         lands=installed_ok()),
    Case("installed: REG_EXPAND_SZ without references", 0, [info(LNG_OK)],
         values=[value("C:\\Quillfen\\quillfen.exe", REG_EXPAND_SZ)],
         lands=installed_ok()),
    Case("installed: value name matched without regard to case", 0, [info(LNG_OK)],
         values=[value("C:\\Quillfen\\quillfen.exe", name="exe PATH")],
         lands=installed_ok()),
    Case("installed: forward slashes in the registered path", 0, [info(LNG_OK)],
         values=[value("C:/Quillfen/quillfen.exe")], args="readme.txt",
         pack={"readme.txt": b"read me\r\n"}, lands=installed_ok("readme.txt")),
    Case("installed: the executable dated 1970", 0, [info(LNG_OK)], exe_epoch=True,
         lands=installed_ok()),

    # Arguments.
    Case("a missing and a present argument", 3,
         [error(file_failed("a.txt")), info(LNG_OK)],
         args="a.txt b.txt", pack={"b.txt": b"bee\r\n"}, lands=installed_ok("b.txt")),
    Case("quoted arguments with blanks", 3,
         [error(file_failed("gone file.txt")), info(LNG_OK)],
         args='"Read Me.txt" "gone file.txt"', argv=["Read Me.txt", "gone file.txt"],
         pack={"Read Me.txt": b"read me\r\n"}, lands=installed_ok("Read Me.txt")),
    Case("quotes inside a word, tabs between words", 0, [info(LNG_OK)],
         args='b.txt\t"Read "Me.txt  \t ', argv=["b.txt", "Read Me.txt"],
         pack={"b.txt": b"bee", "Read Me.txt": b"rm"},
         lands=installed_ok("b.txt", "Read Me.txt")),
    Case("language file missing: exit 4", 4, [error(LNG_FAILED)], pack_lng=False,
         args="extra.dat", pack={"extra.dat": b"extra"}, lands=["extra.dat"]),
    Case("every copy fails: N + 1 error boxes, exit 4", 4,
         [error(file_failed("a.txt")), error(file_failed("Sub\\c.bin")), error(LNG_FAILED)],
         pack_lng=False, args="a.txt Sub\\c.bin"),
    Case("existing destinations replaced", 0, [info(LNG_OK)], args="extra.dat",
         pack={"extra.dat": b"new extra"},
         prog={LANGUAGE_FILE: b"old language file, longer than the new one" * 20,
               "extra.dat": b"old"},
         lands=installed_ok("extra.dat")),
    Case("the language file named as an argument is copied twice", 0, [info(LNG_OK)],
         args="QUILLFEN.LNG", lands=installed_ok(LANGUAGE_FILE)),
    Case("subfolders: present on both sides, missing on the program side", 3,
         [error(file_failed("other\\x.bin")), info(LNG_OK)],
         args="sub\\data.bin other\\x.bin",
         pack={"sub\\data.bin": b"data", "other\\x.bin": b"x"},
         prog={"sub\\keep.txt": b"keep"},
         lands=installed_ok("sub\\data.bin")),
    Case("absolute and parent names are used as given", 3,
         [error(file_failed("C:\\Quillfen\\quillfen.exe")), info(LNG_OK)],
         args="C:\\Quillfen\\quillfen.exe ..\\Top.txt",
         drive_d={"Top.txt": b"top"},
         lands=["..\\Top.txt"] + installed_ok()),
    Case("only a to z are upper-cased in the notice", 3,
         [error(file_failed("été naïve.txt")),
          error("Cannot copy the file @AZ[`{~].TXT into the program directory.\r\r"
                "Make sure you have access rights to create files there and\r"
                "the file @AZ[`{~].TXT is not write-protected"),
          info(LNG_OK)],
         args='café.txt "été naïve.txt" @az[`{~].txt',
         argv=["café.txt", "été naïve.txt", "@az[`{~].txt"],
         pack={"café.txt": b"cafe"}, lands=installed_ok("café.txt")),

    # Safe placement: a temporary beside the destination, then a rename.
    Case("source and destination the same file: unpacked into the program folder", 0,
         [info(LNG_OK)], pack_dir="C:\\Quillfen", args="readme.txt",
         pack={"readme.txt": b"read me\r\n"}, lands=installed_ok("readme.txt")),
    Case("read-only pack file onto a folder of its name: the rename fails, "
         "the read-only temporary is removed", 3,
         [error(file_failed("data.bin")), info(LNG_OK)], args="data.bin",
         pack={"data.bin": b"new data"}, readonly=["D:\\Pack\\data.bin"],
         prog={"data.bin\\keep.txt": b"keep"}, fails={"data.bin": "rename"},
         lands=installed_ok()),
    Case("read-only destination of a named file: refused, old file kept", 3,
         [error(file_failed("readme.txt")), info(LNG_OK)], args="readme.txt",
         pack={"readme.txt": b"new read me"}, prog={"readme.txt": b"old read me"},
         readonly=["C:\\Quillfen\\readme.txt"], fails={"readme.txt": "readonly"},
         lands=installed_ok()),
    Case("read-only language file in the program folder: refused, exit 4", 4,
         [error(LNG_FAILED)], prog={LANGUAGE_FILE: OLD_LNG},
         readonly=["C:\\Quillfen\\QUILLFEN.LNG"], fails={LANGUAGE_FILE: "readonly"}),
    Case("read-only temporary left by a killed run: removed, then installed", 0,
         [info(LNG_OK)],
         prog={LANGUAGE_FILE: OLD_LNG, "QUILLFEN.LNG~new": b"half a cop"},
         readonly=["C:\\Quillfen\\QUILLFEN.LNG~new"], lands=installed_ok()),
    Case("a leftover temporary that is a folder: cannot be removed, exit 4", 4,
         [error(LNG_FAILED)],
         prog={LANGUAGE_FILE: OLD_LNG, "QUILLFEN.LNG~new\\inside.txt": b"in"},
         fails={LANGUAGE_FILE: "leftover"}),
    Case("small drive: the copy fails part-way, old file kept, no temporary", 4,
         [error(LNG_FAILED)], prog_dir="E:\\Quillfen", prog={LANGUAGE_FILE: OLD_LNG},
         pack={LANGUAGE_FILE: BIG_LNG}, fails={LANGUAGE_FILE: "cut"}),

    # The pack holds a file under another's temporary name: that other file
    # is copied over its destination directly, and both are installed.
    Case("a pack holding a.dat~new and a.dat: both installed", 0, [info(LNG_OK)],
         args="a.dat~new a.dat", pack={"a.dat~new": b"the pack's a.dat~new",
                                       "a.dat": b"the pack's a.dat"},
         prog={"a.dat": b"old a.dat"}, lands=installed_ok("a.dat~new", "a.dat")),
    Case("a pack holding a.dat~new and a.dat, named .\\a.dat~new and A.DAT: "
         "both installed", 0, [info(LNG_OK)], args=".\\a.dat~new A.DAT",
         pack={"a.dat~new": b"the pack's a.dat~new", "a.dat": b"the pack's a.dat"},
         prog={"a.dat": b"old a.dat"}, lands=installed_ok("a.dat~new", "a.dat")),
    Case("a pack holding QUILLFEN.LNG~new: both installed, the old language "
         "file replaced", 0, [info(LNG_OK)], args="QUILLFEN.LNG~new",
         pack={"QUILLFEN.LNG~new": b"not a leftover"}, prog={LANGUAGE_FILE: OLD_LNG},
         lands=installed_ok("QUILLFEN.LNG~new")),
] + [
    # Destinations of 257 to 259 characters, whose temporary would pass
    # MAX_PATH: copied directly, as the plain copy did.
    Case("a destination of %d characters%s: copied directly, whole" % (
             length, ", over an old file" if old else ", no old file"), 0,
         [info(LNG_OK)], args=long_name(length),
         pack={long_name(length): b"the pack's long-named file\r\n" * 50},
         prog={long_name(length): b"old"} if old else {},
         lands=installed_ok(long_name(length)))
    for length in (257, 258, 259) for old in (True, False)
] + [
    # Hidden and system destinations on the safe way: replaced, the bits set
    # on the temporary before its flush and rename.
    Case("a %s QUILLFEN.LNG: replaced, the attributes kept" % label, 0, [info(LNG_OK)],
         prog={LANGUAGE_FILE: OLD_LNG}, hidden={"C:\\Quillfen\\QUILLFEN.LNG": bits},
         lands=installed_ok())
    for label, bits in (("hidden", FILE_ATTRIBUTE_HIDDEN),
                        ("hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
] + [
    # A pack from a CD: the copies lose the read-only bit, so that the next
    # pack (or the same one again) can replace them.
    Case("read-only pack files: installed writable, and installed again over "
         "the first run's copies", 0, [info(LNG_OK)], args="readme.txt",
         pack={"readme.txt": b"read me from the CD\r\n"}, prog={LANGUAGE_FILE: OLD_LNG},
         readonly=["D:\\Pack\\QUILLFEN.LNG", "D:\\Pack\\readme.txt"],
         lands=installed_ok("readme.txt"), runs=2),
] + [
    # Files held open while it runs (holder.exe): the rename onto a held file
    # is refused whatever its share mode, tried for about a second, then the
    # file is copied over the old one in place; a holder that does not share
    # write, or a mapping, refuses that too, and the old file stays whole.
    held_language_file(how, exit_code, **hold) for how, hold, exit_code in [
        ("shared read and write", {"share": "rw"}, 0),
        ("shared read, write and delete", {"share": "rwd"}, 0),
        ("opened for writing, shared read and write", {"share": "rw", "access": "rw"}, 0),
        ("shared read only", {"share": "r"}, 4),
        ("mapped, shared read and write besides", {"share": "rw", "mapped": True}, 4)]
] + [
    Case("named file held, %s: %s" % (how, outcome), code, boxes, args="readme.txt",
         pack={"readme.txt": b"new read me"}, prog={"readme.txt": b"old read me"},
         holds=[Hold("C:\\Quillfen\\readme.txt", share=share)], lands=lands)
    for how, share, code, boxes, lands, outcome in [
        ("shared read and write", "rw", 0, [info(LNG_OK)], installed_ok("readme.txt"),
         "copied in place, exit 0"),
        ("shared read only", "r", 3, [error(file_failed("readme.txt")), info(LNG_OK)],
         installed_ok(), "its failure box, old file whole, exit 3")]
] + [
    # Code page 932, where the second byte of a character may be 0x5C ("\\")
    # or a letter: it ends no directory part and is never upper-cased. The
    # program keeping the system code page sees the names in Shift-JIS.
    Case("code page 932: a trail byte 0x5C is no backslash", 3,
         [error(file_failed("ツ表.txt")), info(LNG_OK)],
         values=[value("C:\\Quillfen\\表.exe")],
         installer="system", installer_name="ソ.exe",
         args="ソ.txt ツ表.txt", pack={"ソ.txt": b"so"},
         prog={"表.exe": EXE}, prog_exe=False,
         lands=installed_ok("ソ.txt"), **CP932),
    Case("code page 932: the program folder's name ends in a 0x5C byte", 0,
         [info(LNG_OK)], prog_dir="C:\\ソ表", values=[value("C:\\ソ表\\表.exe")],
         installer="system", args="表.txt", pack={"表.txt": b"hyo"},
         prog={"表.exe": EXE}, prog_exe=False,
         lands=installed_ok("表.txt"), **CP932),
    Case("code page 932 locale, UTF-8 program: its calls in UTF-8, its boxes shown "
         "in Shift-JIS", 3, [error(file_failed("ツ表.txt")), info(LNG_OK)],
         prog_dir="C:\\ソ表", args="ツ表.txt ソ.txt", pack={"ソ.txt": b"so"},
         lands=installed_ok("ソ.txt"), **CP932),

    # Names outside code page 1252: the driver's wide mode carries them.
    Case("Japanese pack folder, file names and program folder", 3,
         [error(file_failed("存在しないfile.txt")), info(LNG_OK)], wide=True,
         pack_dir="D:\\言語パック", prog_dir="C:\\クイルフェン",
         args="説明書.txt 存在しないfile.txt", pack={"説明書.txt": "説明".encode()},
         lands=installed_ok("説明書.txt")),
    Case("Greek pack folder, file names and program folder", 3,
         [error(file_failed("λείπει.txt")), info(LNG_OK)], wide=True,
         pack_dir="D:\\Πακέτο γλώσσας", prog_dir="C:\\Πρόγραμμα",
         args='"Οδηγίες χρήσης.txt" λείπει.txt',
         argv=["Οδηγίες χρήσης.txt", "λείπει.txt"],
         pack={"Οδηγίες χρήσης.txt": b"odigies"},
         lands=installed_ok("Οδηγίες χρήσης.txt")),
    Case("Polish names: Łódź", 3, [error(file_failed("źdźbło.txt")), info(LNG_OK)],
         wide=True, pack_dir="D:\\Łódź", prog_dir="C:\\Łódź\\Quillfen",
         args="Łódź.txt źdźbło.txt", pack={"Łódź.txt": b"lodz"},
         lands=installed_ok("Łódź.txt")),
    Case("pack path of 497 bytes in UTF-8: the files beside the installer, "
         "not the decoys in its parent", 0, [info(LNG_OK)], wide=True,
         pack_dir="D:\\" + LONG_A + "\\" + LONG_B, args="readme.txt",
         pack={"readme.txt": b"the pack's read me"},
         drive_d={LONG_A + "\\QUILLFEN.LNG": b"decoy", LONG_A + "\\readme.txt": b"decoy"},
         lands=installed_ok("readme.txt")),

    # Where it is started from.
    Case("started by a relative path from another working directory", 0,
         [info(LNG_OK)], args="extra.dat", program="..\\Pack\\langinst.exe",
         workdir="D:\\Elsewhere", pack={"extra.dat": b"the pack's extra"},
         drive_d={"Elsewhere\\QUILLFEN.LNG": b"decoy", "Elsewhere\\extra.dat": b"decoy"},
         lands=installed_ok("extra.dat")),
    Case("started from its own folder by its bare name", 0, [info(LNG_OK)],
         program="langinst.exe", workdir="D:\\Pack", lands=installed_ok()),

    # Dismissing a box otherwise than by OK.
    Case("close button instead of OK: the run goes on", 3,
         [error(file_failed("a.txt")), info(LNG_OK)], args="a.txt", dismiss="c",
         lands=installed_ok()),
    Case("Escape instead of OK: the run goes on", 3,
         [error(file_failed("a.txt")), info(LNG_OK)], args="a.txt", dismiss="e",
         lands=installed_ok()),
]


# --- the run with raised rights, started with the marker --------------------

ELEVATED_MARKER = "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70"
SYSTEM32_DIR = "C:\\windows\\system32"
STARTUP = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"


class MarkerCase(Case):
    """The installer started with the bare marker as its first argument: the
    run with raised rights (with no outcome to pass on). Run as root, for
    whom Wine writes anywhere, so that what lands is what the run's own
    checks let through. elsewhere: Windows path -> bytes of files outside
    the two folders (on C: or D:, where the next case clears them); links:
    Windows path -> a Windows path it is a Unix symlink to, or ("hard",
    path); moved: folder -> where it is moved, a symlink left in its place;
    planted: Windows path -> bytes laid in the prefix's own folders (Program
    Files, ProgramData, ...), removed with the folders made for them; watch:
    folders outside the case's roots whose entries must stay; refused:
    names that must reach no CopyFileA or MoveFileExA; placed: names that
    must land although Quillfen's folder is in the prefix's own folders."""

    def __init__(self, name, exit_code, boxes, args="", elsewhere=None, links=None,
                 moved=None, planted=None, watch=(), refused=(), placed=(), **kwargs):
        kwargs.setdefault("argv", args.split())
        super().__init__("raised run (marker): " + name, exit_code, boxes,
                         args=(ELEVATED_MARKER + " " + args).strip(), **kwargs)
        self.elsewhere = dict(elsewhere or {})
        self.links = dict(links or {})
        self.moved = dict(moved or {})
        self.planted = dict(planted or {})
        self.watch = list(watch)
        self.refused = list(refused)
        self.placed = list(placed)


def pack_of(*names):
    return {n: b"the pack's " + n.encode() + b"\r\n" for n in names}


def old_of(*names):
    return {n: b"the old " + n.encode() + b"\r\n" for n in names}


def refused_folder(name, path, names=("evil.dll",), **kwargs):
    """Quillfen's folder one the raised run must not write: each name's box,
    the language file's, exit 4, nothing copied, the folder's entries as
    they were."""
    kwargs.setdefault("watch", [directory_part(path).rstrip("\\") or path[:3]])
    return MarkerCase(name + ": nothing placed, exit 4", 4,
                      [error(file_failed(n)) for n in names] + [error(LNG_FAILED)],
                      args=" ".join(names), values=[value(path)], prog_exe=False,
                      pack=pack_of(*names), refused=list(names) + [LANGUAGE_FILE], **kwargs)


def allowed_folder(name, folder, **kwargs):
    """A folder beside a refused one: every name placed, exit 0."""
    return MarkerCase(name + ": placed, exit 0", 0, [info(LNG_OK)], args="readme.txt",
                      values=[value(folder + "\\quillfen.exe")], prog_exe=False,
                      pack=pack_of("readme.txt"),
                      planted={folder + "\\quillfen.exe": EXE},
                      placed=["readme.txt", LANGUAGE_FILE], **kwargs)


OUTSIDE_DIR = "C:\\Outside"
SECRET_DIR = "D:\\Secret"
SECRETS = {SECRET_DIR + "\\secret.txt": b"only an administrator reads this\r\n",
           SECRET_DIR + "\\hard.txt": b"nor this\r\n"}


def linked(name, names, links, prog=None, pack=None):
    """Names through a link below either folder, or a hard link in the
    pack: each refused (its box), the rest placed, exit 3; nothing outside
    written, and nothing read from outside reaches Quillfen's folder."""
    return MarkerCase(name + ": refused, exit 3", 3,
                      [error(file_failed(n)) for n in names] + [info(LNG_OK)],
                      args=" ".join(names), links=links, pack=pack, prog=prog,
                      elsewhere={OUTSIDE_DIR + "\\evil.dll": b"the old evil.dll outside\r\n",
                                 OUTSIDE_DIR + "\\target.txt": b"the old target outside\r\n",
                                 **SECRETS},
                      refused=names, lands=installed_ok())


MARKER_CASES = [
    refused_folder("System32 by its name", SYSTEM32_DIR + "\\notepad.exe"),
    refused_folder("System32 written with \\\\?\\", "\\\\?\\" + SYSTEM32_DIR + "\\notepad.exe",
                   watch=[SYSTEM32_DIR]),
    refused_folder("System32 with a trailing dot", SYSTEM32_DIR + ".\\notepad.exe",
                   watch=[SYSTEM32_DIR]),
    refused_folder("System32 through ..", "C:\\windows\\Fonts\\..\\system32\\notepad.exe",
                   watch=[SYSTEM32_DIR]),
    refused_folder("Quillfen's folder a link to System32", "C:\\Programs\\Quillfen\\notepad.exe",
                   prog_dir="C:\\Programs\\Quillfen",
                   links={"C:\\Programs\\Quillfen": SYSTEM32_DIR}, watch=[SYSTEM32_DIR]),
    refused_folder("the Windows folder", "C:\\windows\\notepad.exe"),
    refused_folder("a drive's root, a name into System32", "C:\\app.exe",
                   names=("evil.dll", "windows\\system32\\evil2.dll"), prog_dir="C:\\",
                   prog={"app.exe": EXE}, watch=["C:\\", SYSTEM32_DIR]),
    refused_folder("Program Files itself", "C:\\Program Files\\app.exe",
                   planted={"C:\\Program Files\\app.exe": EXE}),
    refused_folder("Common Files itself", "C:\\Program Files\\Common Files\\app.exe",
                   planted={"C:\\Program Files\\Common Files\\app.exe": EXE}),
    refused_folder("ProgramData itself", "C:\\ProgramData\\app.exe",
                   planted={"C:\\ProgramData\\app.exe": EXE}),
    refused_folder("the All Users Startup folder", STARTUP + "\\app.exe",
                   planted={STARTUP + "\\app.exe": EXE}),
    refused_folder("a folder below the All Users Startup folder",
                   STARTUP + "\\Quillfen\\app.exe",
                   planted={STARTUP + "\\Quillfen\\app.exe": EXE}),
    allowed_folder("a folder below Program Files", "C:\\Program Files\\Quillfen"),
    allowed_folder("a folder below ProgramData", "C:\\ProgramData\\Quillfen"),
    allowed_folder("a folder beside Program Files, named as it starts",
                   "C:\\Program Files Quillfen"),
    allowed_folder("a folder beside the Windows folder, named as it starts",
                   "C:\\windows.old"),
    # The folders themselves may be reached through links (Program Files
    # moved by a junction): only what lies below them counts.
    MarkerCase("both folders reached through links: every name placed, exit 0", 0,
               [info(LNG_OK)], args="readme.txt sub\\data.bin", pack_dir="D:\\Packs\\Pack",
               prog_dir="C:\\Top\\Linked\\Quillfen", pack=pack_of("readme.txt", "sub\\data.bin"),
               prog={"sub\\keep.txt": b"keep\r\n"},
               moved={"C:\\Top\\Linked": "C:\\Top\\Real", "D:\\Packs": "D:\\RealPacks"},
               lands=installed_ok("readme.txt", "sub\\data.bin")),
    # A final path not to be had: Wine 8's GetFinalPathNameByHandleA (and W)
    # answers ERROR_MORE_DATA (234) at every buffer size, up to 70,000, for
    # a path past MAX_PATH (measured), where Windows gives it. So under Wine
    # a pack reached through a link to such a folder shows the refusal of a
    # file whose final path cannot be had; on Windows the same pack must be
    # placed (the host tests give an answer longer than MAX_PATH).
    MarkerCase("the pack's folder a link to one whose final path Wine cannot give "
               "(past MAX_PATH): each file refused, exit 4", 4,
               [error(file_failed("readme.txt")), error(LNG_FAILED)], args="readme.txt",
               pack_dir="D:\\P", pack=pack_of("readme.txt"), prog=old_of(LANGUAGE_FILE),
               moved={"D:\\P": "D:\\" + "d" * 120 + "\\" + "e" * 150},
               refused=["readme.txt", LANGUAGE_FILE]),
    # Wine 8 keeps no alternate data streams: "a.txt:s" is a file of its own
    # there (measured), with its own final path. Where none is there yet the
    # folder it would be made in is judged, and the ":" makes that folder
    # "readme.txt:", which has no final path; so the old one is there too,
    # and only the name's ":" can refuse it.
    MarkerCase("a name holding ':' (a stream on Windows), its old copy there: "
               "refused, exit 3", 3,
               [error(file_failed("readme.txt:evil")), info(LNG_OK)],
               args="readme.txt:evil", pack=pack_of("readme.txt:evil"),
               prog=old_of("readme.txt", "readme.txt:evil"), refused=["readme.txt:evil"],
               lands=installed_ok()),
    linked("a link to a folder outside, below Quillfen's folder", ["link\\evil.dll"],
           {"C:\\Quillfen\\link": OUTSIDE_DIR}, pack=pack_of("link\\evil.dll")),
    linked("a link to a file outside, below Quillfen's folder", ["evil.txt"],
           {"C:\\Quillfen\\evil.txt": OUTSIDE_DIR + "\\target.txt"}, pack=pack_of("evil.txt")),
    linked("a link to a folder outside, below the pack's folder", ["plink\\secret.txt"],
           {"D:\\Pack\\plink": SECRET_DIR}, prog=old_of("plink\\secret.txt")),
    linked("a link to a file outside, below the pack's folder", ["secret.txt"],
           {"D:\\Pack\\secret.txt": SECRET_DIR + "\\secret.txt"}, prog=old_of("secret.txt")),
    linked("a hard link in the pack's folder", ["hard.txt"],
           {"D:\\Pack\\hard.txt": ("hard", SECRET_DIR + "\\hard.txt")},
           prog=old_of("hard.txt")),
]


# The marker with a token: the run that starts it passes the program folder
# it probed as the next argument ("EXE Path"'s directory part with its
# trailing backslash, quoted as any argument is), and the raised run places
# nothing unless "EXE Path" still names that folder (compared as Windows
# compares names). Run as root, started directly; no run waits for the
# outcome's channel, which is not there to be written.
OUTCOME_TOKEN = "0123456789abcdef0123456789abcdef"


class TokenMarkerCase(MarkerCase):
    """A MarkerCase whose marker carries a token, followed by folder (None:
    no folder at all) and then args."""

    def __init__(self, name, exit_code, boxes, folder, args="", **kwargs):
        super().__init__("with a token, " + name, exit_code, boxes, args=args, **kwargs)
        # Quoted as the first run quotes every argument: the installer's own
        # split keeps a backslash before the closing quote as it is.
        quoted = None if folder is None else '"%s"' % folder
        self.args = " ".join(part for part in (ELEVATED_MARKER + "?" + OUTCOME_TOKEN, quoted,
                                               args) if part)


MARKER_CASES += [
    TokenMarkerCase("the probed folder in another case: placed, exit 0", 0, [info(LNG_OK)],
                    "c:\\QUILLFEN\\", args="readme.txt", pack=pack_of("readme.txt"),
                    prog=old_of(LANGUAGE_FILE), lands=installed_ok("readme.txt")),
    TokenMarkerCase("the probed folder holding a blank, quoted: placed, exit 0", 0,
                    [info(LNG_OK)], "C:\\Quill fen\\", args="readme.txt",
                    prog_dir="C:\\Quill fen", values=[value("C:\\Quill fen\\quillfen.exe")],
                    pack=pack_of("readme.txt"), prog=old_of(LANGUAGE_FILE),
                    lands=installed_ok("readme.txt")),
    TokenMarkerCase("another folder than \"EXE Path\"'s: nothing placed, exit 4", 4,
                    [error(file_failed("readme.txt")), error(LNG_FAILED)], "C:\\Other\\",
                    args="readme.txt", pack=pack_of("readme.txt"), prog=old_of(LANGUAGE_FILE),
                    refused=["readme.txt", LANGUAGE_FILE]),
    TokenMarkerCase("no folder: nothing placed, exit 4", 4, [error(LNG_FAILED)], None,
                    prog=old_of(LANGUAGE_FILE), refused=[LANGUAGE_FILE]),
]

def make_parents(unix, made):
    """The folders above unix made, the first one made noted in made."""
    top = os.path.dirname(unix)
    missing = None
    while not os.path.lexists(top):
        missing = top
        top = os.path.dirname(top)
    os.makedirs(os.path.dirname(unix), exist_ok=True)
    if missing is not None:
        made.append(missing)


def lay_marker_case(env, case, made):
    prepare(env, case)
    for path, data in list(case.elsewhere.items()) + list(case.planted.items()):
        unix = env.unix(path)
        make_parents(unix, made)
        with open(unix, "wb") as f:
            f.write(data)
        if path in case.planted:
            made.append(unix)
    for path in SECRETS:
        if path in case.elsewhere:
            os.chmod(env.unix(path), 0o600)
    for path, target in case.moved.items():
        make_parents(env.unix(target), made)
        os.rename(env.unix(path), env.unix(target))
        os.symlink(env.unix(target), env.unix(path))
        made.append(env.unix(path))
    for path, target in case.links.items():
        unix = env.unix(path)
        # Quillfen's folder itself may be the link: prepare made it.
        if os.path.isdir(unix) and not os.path.islink(unix) and not os.listdir(unix):
            os.rmdir(unix)
        make_parents(unix, made)
        if isinstance(target, tuple):
            os.link(env.unix(target[1]), unix)
        else:
            os.symlink(env.unix(target), unix)
        made.append(unix)


def marker_check(env, case, index, notes):
    """The raised run's boxes, exit code and files; the folders it must not
    touch unchanged, the refused names in no copy or rename, and no one-run
    mutex (the run that started it holds that)."""
    made = []
    try:
        lay_marker_case(env, case, made)
        watched = {f: sorted(os.listdir(env.unix(f))) for f in case.watch}
        before = snapshot(env)
        want_tree = expected_tree(env, case, before) if not case.moved else dict(before)
        # Through moved folders the files lie where their links lead.
        lands = [(n, n) for n in case.lands if case.moved] + [
            (win_join(case.pack_dir, n), directory_part(case.registered_path()) + n)
            for n in case.placed]
        for source, destination in lands:
            if source == destination:
                source = win_join(case.pack_dir, source)
                destination = win_join(case.prog_dir, destination)
            where = os.path.realpath(env.unix(destination))
            if any(where.startswith(r + "/") for r in env.roots()):
                want_tree[where] = (before[os.path.realpath(env.unix(source))][0], False)
        process, out_path, trace = start_driver(env, case, "%02d" % index)
        records, problems = finish_driver(env, process, out_path)
        if records is None:
            return problems
        problems += check_run(env, case, records, trace, want_tree, notes, calls=False)
        for folder, names in watched.items():
            now = sorted(os.listdir(env.unix(folder)))
            if now != names:
                problems.append("%s: entries added %r, removed %r" % (
                    folder, sorted(set(now) - set(names)), sorted(set(names) - set(now))))
        for name in case.placed:
            path = env.unix(directory_part(case.registered_path()) + name)
            want = before[env.unix(win_join(case.pack_dir, name))][0]
            if not os.path.isfile(path) or read(path) != want:
                problems.append("%s not placed" % path)
        pids = [r["pid"] for r in records if "pid" in r]
        if len(pids) == 1:
            calls, _ = installer_calls(trace, pids[0], env.program(case.installer))
            refused = [n.lower() for n in case.refused]
            for function, args, _ in calls:
                if function in ("CreateMutexA", "OpenMutexA"):
                    problems.append("the raised run asked for the one-run mutex")
                if function not in ("CopyFileA", "MoveFileExA"):
                    continue
                for arg in args[:2]:
                    text = (arg.string or b"").decode(case.installer_cp, "replace").lower()
                    if text.endswith(TEMPORARY_SUFFIX):
                        text = text[:-len(TEMPORARY_SUFFIX)]
                    if any(text.endswith("\\" + n) for n in refused):
                        problems.append("a refused name reached %s(%r)" % (function, text))
        return problems
    finally:
        for unix in reversed(made):
            if os.path.islink(unix) or os.path.isfile(unix):
                os.remove(unix)
            elif os.path.isdir(unix):
                shutil.rmtree(unix)

# --- running a case -------------------------------------------------------

class Program:
    """An installer binary: its bytes and the layout the trace checks need."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.image = f.read()
        self.image_size, self.text_range = pe_layout(self.image)


class Env:
    """One worker: a prefix of its own with its own D:; the first one has E:."""

    def __init__(self, index, prefix):
        self.index = index
        self.prefix = prefix
        self.driver = os.environ["QLI_DRIVER"]
        self.holder = os.path.join(os.path.dirname(self.driver), "holder.exe")
        self.scratch = os.environ["QLI_SCRATCH"]
        self.e2e_dir = os.environ["QLI_E2E_DIR"]
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.drive_d = os.path.join(self.scratch, "d%d" % index)
        self.drive_e = (os.environ.get("QLI_SMALL_DRIVE") or None) if index == 0 else None
        self.drive_e_error = os.environ.get("QLI_SMALL_DRIVE_ERROR", "")
        self.logs = os.path.join(self.scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.drive_d, exist_ok=True)
        self.map_drive("d:", self.drive_d)
        if self.drive_e:
            self.map_drive("e:", self.drive_e)
        # What the prefix has on C: before any case; anything else is a case's.
        self.c_template = set(os.listdir(self.drive_c))
        self.programs = {}
        self.paths = {"utf8": os.environ["QLI_INSTALLER"],
                      "system": os.environ.get("QLI_INSTALLER_SYSTEM_CP", "")}
        self.last_registry = None

    def wine_env(self, extra=None):
        out = dict(os.environ)
        out["WINEPREFIX"] = self.prefix
        out.update(extra or {})
        return out

    def map_drive(self, name, target):
        link = os.path.join(self.prefix, "dosdevices", name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)

    def program(self, kind):
        if kind not in self.programs:
            path = self.paths[kind]
            if not path or not os.path.isfile(path):
                raise FileNotFoundError("no installer %r for this case" % path)
            self.programs[kind] = Program(path)
        return self.programs[kind]

    def unix(self, win_path):
        """The Unix path of a Windows path on C:, D: or E:."""
        drive, rest = win_path[:2].upper(), win_path[2:]
        roots = {"C:": self.drive_c, "D:": self.drive_d, "E:": self.drive_e}
        if roots.get(drive) is None:
            raise ValueError("no drive for %r" % win_path)
        rest = rest.replace("\\", "/").lstrip("/")
        return os.path.normpath(os.path.join(roots[drive], rest))

    def roots(self):
        """Every folder a case may touch: D:, E: and the cases' folders on C:."""
        out = [self.drive_d]
        if self.drive_e:
            out.append(self.drive_e)
        out += [os.path.join(self.drive_c, n) for n in sorted(os.listdir(self.drive_c))
                if n not in self.c_template]
        return out


def pe_layout(image):
    """SizeOfImage and the RVA range of the code section of a PE file."""
    pe = pefile.PE(data=image, fast_load=True)
    for section in pe.sections:
        if section.Name.rstrip(b"\0") == b".text":
            start = section.VirtualAddress
            return pe.OPTIONAL_HEADER.SizeOfImage, (start, start + section.Misc_VirtualSize)
    raise ValueError("no .text section")


def win_join(folder, name):
    return folder.rstrip("\\") + "\\" + name


def lay_tree(env, folder, files):
    for name, data in files.items():
        path = env.unix(win_join(folder, name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def clear(path):
    """Empty a folder, read-only entries too (root removes them regardless;
    the mode is restored so that an ordinary user can as well)."""
    if not os.path.isdir(path):
        return
    for base, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(base, n)
            if not os.path.islink(p):
                os.chmod(p, 0o755 if n in dirs else 0o644)
    for n in os.listdir(path):
        p = os.path.join(path, n)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def snapshot(env):
    """Unix path -> content (None for a folder) and read-only flag."""
    tree = {}
    for root in env.roots():
        if os.path.isfile(root):
            tree[root] = (read(root), is_readonly(root))
            continue
        for base, dirs, files in os.walk(root):
            for d in dirs:
                tree[os.path.join(base, d)] = (None, False)
            for f in files:
                path = os.path.join(base, f)
                tree[path] = (read(path), is_readonly(path))
    return tree


def is_readonly(path):
    # Wine shows FILE_ATTRIBUTE_READONLY for a file without write permission.
    return os.stat(path).st_mode & 0o222 == 0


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
    body_text = reg_body(case)
    # The installer only reads the key: the state of the case before holds.
    if body_text == env.last_registry:
        return
    env.last_registry = None
    with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=env.scratch,
                                     delete=False) as f:
        f.write(body_text)
        body = f.name
    try:
        subprocess.run(["bash", "-c", 'source "$1/wine-env.sh" && qli_reg_apply "$2"',
                        "_", env.e2e_dir, body], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, env=env.wine_env())
    finally:
        os.remove(body)
    env.last_registry = body_text


def prepare(env, case):
    for root in env.roots():
        if os.path.isdir(root):
            clear(root)
            if root not in (env.drive_d, env.drive_e):
                os.rmdir(root)
        else:
            os.remove(root)
    if case.prog_dir.upper().startswith("E:") and not env.drive_e:
        raise RuntimeError(env.drive_e_error or "no small drive E:")
    pack = dict(case.pack)
    pack[case.installer_name] = env.program(case.installer).image
    os.makedirs(env.unix(case.prog_dir), exist_ok=True)
    lay_tree(env, case.pack_dir, pack)
    lay_tree(env, "D:\\", case.drive_d)
    lay_tree(env, case.prog_dir, case.prog)
    if case.exe_epoch:
        os.utime(env.unix(win_join(case.prog_dir, "quillfen.exe")), (0, 0))
    for path in case.readonly:
        os.chmod(env.unix(path), 0o444)
    for path, bits in case.hidden.items():
        # As Wine writes it; checked back, since a case whose file did not
        # take the bits would prove nothing.
        os.setxattr(env.unix(path), DOS_ATTRIBUTES_XATTR, b"0x%x" % bits)
        if dos_attributes(env.unix(path)) != bits:
            raise RuntimeError("%s did not take the attributes %#x" % (path, bits))
    apply_registry(env, case)


def dos_attributes(path):
    """The hidden and system bits Wine keeps for a file; 0 where it keeps none."""
    try:
        return int(os.getxattr(path, DOS_ATTRIBUTES_XATTR).rstrip(b"\0"), 16) & \
            (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)
    except OSError:
        return 0


def expected_tree(env, case, before):
    """What the roots must hold after the run: the landed files with the
    pack's content and never read-only (a pack from a CD must not make the
    next pack refuse them), the removed leftovers gone, the rest as before."""
    after = dict(before)
    for name in case.lands:
        source = before[env.unix(win_join(case.pack_dir, name))]
        after[env.unix(win_join(case.prog_dir, name))] = (source[0], False)
    if case.installed:
        for name in case.leftovers():
            temporary = env.unix(win_join(case.prog_dir, name + TEMPORARY_SUFFIX))
            if case.fail_step(name) != "leftover" and before[temporary][0] is not None:
                del after[temporary]
    return after


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- the relay trace --------------------------------------------------------

def installer_calls(trace_path, pid, program):
    """The installer's own calls of the traced functions, in order, each as
    (function, args, retval); retval None where the call never returned."""
    calls, base = installer_relay_calls_at(trace_path, pid, program)
    return [(c.call.function, c.call.args, c.ret.retval if c.ret else None)
            for c in calls], base


def installer_relay_calls(trace_path, pid, program):
    """The same as relaytrace.Call objects, with their times."""
    return installer_relay_calls_at(trace_path, pid, program)[0]


def installer_relay_calls_at(trace_path, pid, program):
    lines = relaytrace.of_process(relaytrace.read(trace_path), pid)
    # The first program the process loads is the installer itself.
    loaded = relaytrace.first(lines, lambda l: l.kind == "load" and (
        l.path.cut or l.path.lower().endswith(".exe")))
    if loaded is None:
        raise ValueError("no load of the installer by process %04x in the trace" % pid)
    base = loaded.base
    # Calls returning elsewhere are made by system DLLs, not by the installer.
    return [c for c in relaytrace.calls(lines) if c.call is not None
            and base <= c.call.caller < base + program.image_size], base


def remove_calls(path, present):
    """Removing a file that may be there: its attributes; where there,
    writable, deleted, and looked at again (the removal counts only once the
    name is gone)."""
    calls = [("attrs", path)]
    if present:
        calls += [("setattrs", path, FILE_ATTRIBUTE_NORMAL), ("delete", path),
                  ("attrs", path)]
    return calls


def writable_calls(case, source, path, created=True, keep=0):
    """A copy's read-only bit cleared and a replaced file's hidden and system
    bits (keep) added: the attributes of path (bytes) looked at, and set
    where the copy took the read-only bit of its source (a Windows path) or
    lacks a bit of keep. Wine's CopyFileA gives the read-only bit to a file it
    creates, not to one it writes over (measured), so a copy in place never
    has it there."""
    calls = [("attrs", path)]
    readonly = created and case.is_readonly(source)
    if readonly or keep:
        rest = (WINE_FILE_ATTRIBUTES | (FILE_ATTRIBUTE_READONLY if readonly else 0)) & \
            SETTABLE_ATTRIBUTES & ~FILE_ATTRIBUTE_READONLY | keep
        calls.append(("setattrs", path, rest or FILE_ATTRIBUTE_NORMAL))
    return calls


def flush_calls(path):
    """A file made durable: opened for writing sharing everything, flushed
    through that handle, closed."""
    return [("createfile", path, GENERIC_WRITE, SHARE_ALL, 0, OPEN_EXISTING, 0, 0),
            ("flush", ("file", path)), ("closehandle", ("file", path))]


def refused(call):
    """A call refused as busy every time: tried BUSY_TRIES times, a pause
    between two tries."""
    return [call] + [("sleep", BUSY_PAUSE_MS), call] * (BUSY_TRIES - 1)


# The whole copy a write in place reads, made new in the user's temporary
# folder under a fresh name; the trace shows its name as the run chose it.
LOCAL_COPY = re.compile(rb".*\\langinst-[0-9a-f]{16}\.tmp")


def hold_file(path):
    """A file opened to be read and held: nobody may write it meanwhile."""
    return ("createfile", path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0)


def local_copy_calls():
    """The local copy made new (nobody else may open it; gone when closed)
    and flushed once written whole."""
    return [("createfile", LOCAL_COPY, GENERIC_READ | GENERIC_WRITE | DELETE, 0, 0, CREATE_NEW,
             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
             0),
            ("flush", ("file", LOCAL_COPY))]


def in_place_calls(destination, hold):
    """The destination opened for writing, sharing everything, then emptied,
    written, flushed and closed: a holder that does not share write refuses
    the open, a mapping the emptying."""
    calls = [("createfile", destination, GENERIC_WRITE, SHARE_ALL, 0, OPEN_EXISTING, 0, 0)]
    if hold is not None and "w" not in hold.share:
        return calls, True
    if hold is not None and hold.mapped:
        return calls + [("closehandle", ("file", destination))], True
    return calls + flush_calls(destination)[1:], False


def leftover_calls(temporary, folder):
    """A leftover judged and removed through one handle of the name itself:
    its folder's final path asked (the leftover must lie where it stands),
    then the handle closed with the file removed, and the name looked at
    again."""
    return [("createfile", temporary, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
             SHARE_ALL, 0, OPEN_EXISTING,
             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, 0),
            ("createfile", folder, FILE_READ_ATTRIBUTES, SHARE_ALL, 0, OPEN_EXISTING,
             FILE_FLAG_BACKUP_SEMANTICS, 0),
            ("closehandle", ("file", folder)), ("closehandle", ("file", temporary))]


def placement_calls(case, name, program_dir, temporaries):
    """The calls placing one file, and whether it fails: the pack's file S
    held first and let go once read whole (or the placement failed); temporary T beside the destination D; a
    leftover T judged and removed through its own handle first; a read-only
    D refused; S copied to T where no name is (fail-if-exists), its
    read-only bit cleared, T flushed, renamed onto D with write-through; T
    removed again after a failed copy or rename. A held D refuses the
    rename: then D is written in place from T, which is removed afterwards.
    A file copied directly is made new from S, or written in place from a
    whole copy of S in the temporary folder."""
    enc = case.installer_cp
    source_path = win_join(case.pack_dir, name)
    source = source_path.encode(enc)
    destination = (program_dir + name).encode(enc)
    temporary = destination + TEMPORARY_SUFFIX.encode()
    step = case.fail_step(name)
    hold = case.hold_of(win_join(case.prog_dir, name))
    calls = [hold_file(source)]
    if not case.source_present(name):
        return calls, True
    let_go = [("closehandle", ("file", source))]
    if case.direct(name, program_dir):
        calls.append(("attrs", destination))
        if step == "readonly":
            return calls + let_go, True
        if case.old_present(name):
            written, failed = in_place_calls(destination, hold)
            calls += local_copy_calls() + written + [("closehandle", ("file", LOCAL_COPY))]
            return calls + let_go, failed or step is not None
        calls.append(("copy", source, destination, 1))
        if step == "copy":
            return calls + let_go, True
        calls += writable_calls(case, source_path, destination)
        return calls + flush_calls(destination) + let_go, False
    if name in temporaries:
        folder = directory_part(full_windows_path(program_dir + name)).encode(enc)
        calls.append(("attrs", temporary))
        calls += leftover_calls(temporary, folder)
        if step == "leftover":
            return calls + let_go, True
        calls.append(("attrs", temporary))
        temporaries.discard(name)
    else:
        calls.append(("attrs", temporary))
    calls.append(("attrs", destination))
    if step == "readonly":
        return calls + let_go, True
    calls.append(("copy", source, temporary, 1))
    if step in ("copy", "cut"):
        return calls + remove_calls(temporary, step == "cut") + let_go, True
    calls += writable_calls(case, source_path, temporary,
                            keep=case.hidden_bits(win_join(case.prog_dir, name)))
    calls += flush_calls(temporary)
    move = ("move", temporary, destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
    # Read whole: the pack's file let go before the rename.
    calls += let_go
    if step == "rename":
        return calls + refused(move) + remove_calls(temporary, True), True
    if step is not None:
        raise ValueError("unknown failing step %r" % step)
    if hold is None:
        return calls + [move], False
    # In place, from the checked temporary, which goes afterwards.
    calls += refused(move) + [hold_file(temporary)]
    written, failed = in_place_calls(destination, hold)
    calls += written + [("closehandle", ("file", temporary))]
    return calls + remove_calls(temporary, True), failed


def expected_calls(case, waited=False):
    """The installer's calls: its own executable held (read, shared for
    reading only), the one-run mutex taken (looked at, and waited for where
    another run held it), the key opened, the existence test, the executable
    let go, each file's placement with its box where it fails, the closing
    boxes, the key closed, the mutex released and closed. Where Quillfen is
    installed, the token is asked for its elevation type between the
    existence test and the letting go."""
    own = win_join(case.pack_dir, case.installer_name).encode(case.installer_cp)
    image = ("file", own)
    calls = [("createfile", own, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0),
             ("mutex", 0, 0, MUTEX_NAME), ("wait", MUTEX, 0)]
    if waited:
        calls.append(("wait", MUTEX, INFINITE))
    calls.append(("open", HKCU, SUBKEY, 0, KEY_READ))
    mutex_end = [("release", MUTEX), ("closehandle", MUTEX)]
    path = case.registered_path()
    if path is not None and case.boxes != [APP_ERROR] and \
            "*" not in path and "?" not in path:
        calls.append(("attrs", path.encode(case.installer_cp)))
    boxes = list(case.boxes)
    if case.installed:
        calls += [("opentoken", CURRENT_PROCESS, TOKEN_QUERY),
                  ("tokeninfo", TOKEN, TOKEN_ELEVATION_TYPE, 4), ("closehandle", TOKEN)]
    if case.boxes != [APP_ERROR]:
        calls.append(("closehandle", image))
    if case.installed:
        program_dir = directory_part(path)
        temporaries = case.leftovers()
        for name in case.argv + [LANGUAGE_FILE]:
            placing, failed = placement_calls(case, name, program_dir, temporaries)
            calls += placing
            if failed and boxes and boxes[0] == error(file_failed(name)):
                calls.append(("box", 0, BOX_STYLE["error"]))
                boxes.pop(0)
    key_opened = case.values is not None and case.root == "HKEY_CURRENT_USER"
    # The reader and the mutex are released as the error leaves the run,
    # before the report: no handle outlives its owner, even on the way out.
    if case.boxes == [APP_ERROR]:
        calls += ([("close",)] if key_opened else []) + mutex_end + [("closehandle", image)]
    for kind, _ in boxes:
        calls.append(("box", 0, BOX_STYLE[kind]))
    if case.boxes != [APP_ERROR]:
        calls += ([("close",)] if key_opened else []) + mutex_end
    return calls + [("closehandle", RUNTIME_LOCK)]


def summarize(calls):
    """The trace in the shape of expected_calls; an unknown call stays as is.
    A handle is named by what made it: ("file", path) for CreateFileA's,
    MUTEX for CreateMutexA's or OpenMutexA's; one nothing made stays a
    number."""
    out = []
    handles = {}

    def handle(arg):
        return handles.get(arg.number, ("handle", arg.number))

    for func, args, retval in calls:
        if func == "RegOpenKeyExA" and len(args) == 5:
            out.append(("open", args[0].number, args[1].string, args[2].number, args[3].number))
        elif func == "GetFileAttributesA" and len(args) == 1:
            out.append(("attrs", args[0].string))
        elif func == "SetFileAttributesA" and len(args) == 2:
            out.append(("setattrs", args[0].string, args[1].number))
        elif func == "DeleteFileA" and len(args) == 1:
            out.append(("delete", args[0].string))
        elif func == "CopyFileA" and len(args) == 3:
            out.append(("copy", args[0].string, args[1].string, args[2].number))
        elif func == "MoveFileExA" and len(args) == 3:
            out.append(("move", args[0].string, args[1].string, args[2].number))
        elif func == "CreateFileA" and len(args) == 7:
            out.append(("createfile", args[0].string) + tuple(a.number for a in args[1:]))
            if retval not in (None, INVALID_HANDLE_VALUE):
                handles[retval] = ("file", args[0].string)
        elif func == "FlushFileBuffers" and len(args) == 1:
            out.append(("flush", handle(args[0])))
        elif func == "CloseHandle" and len(args) == 1:
            out.append(("closehandle", handle(args[0])))
            handles.pop(args[0].number, None)
        elif func == "Sleep" and len(args) == 1:
            out.append(("sleep", args[0].number))
        elif func == "CreateMutexA" and len(args) == 3:
            out.append(("mutex", args[0].number, args[1].number, args[2].string))
            if retval:
                handles[retval] = MUTEX
        elif func == "OpenMutexA" and len(args) == 3:
            out.append(("openmutex", args[0].number, args[1].number, args[2].string))
            if retval:
                handles[retval] = MUTEX
        elif func == "WaitForSingleObject" and len(args) == 2:
            out.append(("wait", handle(args[0]), args[1].number))
        elif func == "ReleaseMutex" and len(args) == 1:
            out.append(("release", handle(args[0])))
        elif func == "OpenProcessToken" and len(args) == 3:
            out.append(("opentoken", args[0].number, args[1].number))
        elif func == "GetTokenInformation" and len(args) == 5:
            handles.setdefault(args[0].number, TOKEN)
            out.append(("tokeninfo", handle(args[0]), args[1].number, args[3].number))
        elif func == "MessageBoxA" and len(args) == 4:
            out.append(("box", args[0].number, args[3].number))
        elif func == "RegCloseKey":
            out.append(("close",))
        else:
            out.append((func, args))
    return out


def same_calls(want, got):
    return len(want) == len(got) and all(matches(w, g) for w, g in zip(want, got))


def matches(want, got):
    """Equal, element by element in tuples, a string cut in the trace
    standing for a longer one it starts (relaytrace.shows)."""
    if want is RUNTIME_LOCK:
        return isinstance(got, tuple) and len(got) == 2 and got[0] == "handle"
    if isinstance(want, re.Pattern):
        return isinstance(got, bytes) and want.fullmatch(got) is not None
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(want) == len(got) and \
            all(matches(w, g) for w, g in zip(want, got))
    return relaytrace.shows(want, got)


# --- checking ---------------------------------------------------------------

def driver_arguments(case, options=()):
    """The driver's arguments for the case's command line: in the locale's
    code page as hex, or in the wide mode as UTF-8 hex; options before the
    rest."""
    if case.wide:
        mode = ["--utf8"]
        line = case.command_line().encode("utf-8").hex()
        workdir = case.workdir.encode("utf-8").hex()
    else:
        mode = ["--hex"]
        line = case.command_line().encode(case.codepage).hex()
        workdir = case.workdir
    return mode + list(options) + ["--dismiss", case.dismiss, "--timeout", "20",
                                   line, workdir]


def start_driver(env, case, tag, debug="+pid,+relay,+loaddll"):
    """The driver started on the case's command line, its report going to
    the log TAG.out and Wine's trace to TAG.trace: (process, out, trace)."""
    out_path = os.path.join(env.logs, tag + ".out")
    err_path = os.path.join(env.logs, tag + ".trace")
    run_env = env.wine_env({"WINEDEBUG": debug})
    run_env.update(case.env)
    command = ["wine", env.driver] + driver_arguments(case)
    # Files, not pipes: Wine's helper processes inherit them and keep a pipe open.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, env=run_env,
                                   stdin=subprocess.DEVNULL)
    return process, out_path, err_path


def finish_driver(env, process, out_path):
    """The driver's records once it has ended; None where it hung."""
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        run_env = env.wine_env()
        subprocess.run(["wineserver", "-k"], env=run_env)
        process.wait()
        subprocess.run(["wineserver", "-p"], env=run_env)
        return None, ["the driver itself hung: wine ended after 60 s"]
    return read_records(out_path)


def read_records(out_path):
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
                problems.append("unparseable line %r in %s" % (line, out_path))
    return records, problems


def box_bytes(case, text):
    """A box text as the driver reads it: bytes in the locale's code page,
    or UTF-16 in the wide mode."""
    if case.wide:
        return text.encode("utf-16-le", "surrogatepass")
    return text.encode(case.codepage)


def seen_bytes(case, text):
    # The ANSI driver reports bytes as Latin-1 code points.
    return box_bytes(case, text) if case.wide else text.encode("latin-1")


# --- files held open while the installer runs -----------------------------

def start_holders(env, case, tag):
    """holder.exe started in the prefix for each of the case's holds, each
    holding its file once this returns: (holders, problems)."""
    holders = []
    if case.holds and not os.path.isfile(env.holder):
        return holders, ["no holder.exe beside the driver: %s" % env.holder]
    for k, hold in enumerate(case.holds):
        stop = os.path.join(env.scratch, "stop%d.%d" % (env.index, k))
        if os.path.exists(stop):
            os.remove(stop)
        out_path = os.path.join(env.logs, "%s.hold%d.out" % (tag, k))
        # The stop file lies outside every folder a case looks at, reached
        # through Z:, Wine's drive of the Unix root.
        command = ["wine", env.holder] + hold.arguments() + [
            "--timeout", "60", hold.path, "Z:" + stop.replace("/", "\\")]
        with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
            process = subprocess.Popen(command, stdout=out, stderr=err,
                                       stdin=subprocess.DEVNULL,
                                       env=env.wine_env({"WINEDEBUG": "-all"}))
        holders.append((hold, process, out_path, stop))
        deadline = time.monotonic() + 20
        while True:
            records, _ = read_records(out_path)
            if any("held" in r for r in records):
                break
            failed = [r for r in records if "error" in r]
            if failed or process.poll() is not None or time.monotonic() > deadline:
                return holders, ["holder of %s: %s" % (hold.path, failed[0] if failed else
                                 "ended" if process.poll() is not None else
                                 "not holding after 20 s")]
            time.sleep(0.02)
    return holders, []


def stop_holders(holders):
    """Each holder told to stop, and checked to have held the file all
    along."""
    problems = []
    for hold, process, out_path, stop in holders:
        with open(stop, "wb"):
            pass
    for hold, process, out_path, stop in holders:
        try:
            status = process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            status = None
        records, _ = read_records(out_path)
        if status != 0 or not any("released" in r for r in records):
            problems.append("holder of %s: exit %r, %r" % (hold.path, status, records))
        os.remove(stop)
    return problems


# --- checking ---------------------------------------------------------------

def check(env, case, index, notes):
    prepare(env, case)
    before = snapshot(env)
    problems = []
    for run in range(case.runs):
        tag = "%02d" % index if case.runs == 1 else "%02d.%d" % (index, run + 1)
        label = "" if case.runs == 1 else "run %d: " % (run + 1)
        want_tree = expected_tree(env, case, before)
        holders, found = start_holders(env, case, tag)
        records = None
        try:
            if not found:
                process, out_path, trace = start_driver(env, case, tag)
                records, found = finish_driver(env, process, out_path)
        finally:
            found += stop_holders(holders)
        if records is not None:
            found += check_run(env, case, records, trace, want_tree, notes)
        problems += [label + p for p in found]
        if records is None:
            break
        before = snapshot(env)
    return problems


def check_run(env, case, records, trace, want_tree, notes, calls=True):
    """One run of the case: its boxes, exit code, files and calls (unless
    calls is false)."""
    problems = []
    errors = [r["error"] for r in records if "error" in r]
    problems += ["driver: " + e for e in errors]
    pids = [r["pid"] for r in records if "pid" in r]
    boxes = [r for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]

    # The boxes, in order, byte for byte as the driver read them.
    seen = [(seen_bytes(case, b["caption"]), seen_bytes(case, b["text"])) for b in boxes]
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
            m = APP_ERROR_TEXT.match(got[1].decode("latin-1"))
            if got[0] != box_bytes(case, APP_ERROR_CAPTION) or not m:
                problems.append("box %d: wanted the Application Error report, got %r"
                                % (i + 1, got))
            else:
                offset = int(m.group(1), 16)
                lo, hi = env.program(case.installer).text_range
                if not lo <= offset < hi:
                    problems.append("box %d: address %08X lies outside the code "
                                    "(%08X-%08X)" % (i + 1, offset, lo, hi))
        elif got != (box_bytes(case, CAPTION), box_bytes(case, text)):
            problems.append("box %d: wanted %r, got %r"
                            % (i + 1, (CAPTION, text), tuple(
                                b.decode("utf-16-le" if case.wide else case.codepage,
                                         "replace") for b in got)))

    if exits != [case.exit_code]:
        problems.append("exit code: wanted %d, got %r" % (case.exit_code, exits))

    # The files, and no temporary left beside them.
    after = snapshot(env)
    problems += ["%s: stray temporary" % path for path in sorted(after)
                 if path.endswith(TEMPORARY_SUFFIX) and path not in want_tree]
    problems += tree_diff(want_tree, after)
    for path, bits in case.hidden.items():
        got = dos_attributes(env.unix(path))
        if got != bits:
            problems.append("%s: hidden and system bits %#x, wanted %#x" % (path, got, bits))

    # The installer's calls.
    if len(pids) == 1 and calls:
        try:
            made, base = installer_calls(trace, pids[0], env.program(case.installer))
            got = summarize(made)
            want = expected_calls(case)
            # A run that found another holding the mutex waited for it.
            if not same_calls(want, got) and \
                    not same_calls(expected_calls(case, waited=True), got):
                problems.append(calls_problem(want, got))
        except (ValueError, IndexError) as e:
            problems.append("relay trace: %s" % e)
    elif len(pids) != 1:
        problems.append("driver reported no installer process")

    for b in boxes:
        notes.append("      box %d at %d ms: %r" % (b["box"], b["ms"], b["caption"]))
    return problems


def with_logs(env, index, problems):
    if problems:
        problems.append("logs: %s/%02d.*" % (env.logs, index))
    return problems


def fmt_call(c):
    if c[0] == "open":
        return "open(%08x,%r,%d,%08x)" % (c[1], c[2], c[3], c[4])
    if c[0] in ("copy", "move"):
        return "%s(%r,%r,%x)" % c
    if c[0] == "setattrs":
        return "setattrs(%r,%x)" % (c[1], c[2])
    if c[0] in ("attrs", "delete"):
        return "%s(%r)" % c
    if c[0] == "createfile":
        return "createfile(%r,%08x,%x,%x,%x,%x,%x)" % c[1:]
    if c[0] == "opentoken":
        return "opentoken(%08x,%x)" % c[1:]
    if c[0] == "tokeninfo":
        return "tokeninfo(%s,%d,%d)" % (fmt_handle(c[1]), c[2], c[3])
    if c[0] in ("flush", "closehandle", "release"):
        return "%s(%s)" % (c[0], fmt_handle(c[1]))
    if c[0] == "wait":
        return "wait(%s,%x)" % (fmt_handle(c[1]), c[2])
    if c[0] == "box":
        return "box(owner %08x, style %08x)" % (c[1], c[2])
    return repr(c)


def fmt_handle(h):
    if isinstance(h, tuple) and h[0] == "file":
        return "file %r" % h[1]
    if h is RUNTIME_LOCK:
        return "the run-time's lock"
    if isinstance(h, tuple) and h[0] == "handle":
        return "handle %08x" % h[1]
    return h[0] if isinstance(h, tuple) else repr(h)


def fmt_calls(calls):
    return "[" + ", ".join(fmt_call(c) for c in calls) + "]"


def calls_problem(want, got):
    """The difference of two call lists: whole where short, else around the
    first call that differs."""
    if len(want) + len(got) <= 80:
        return ("calls in the relay trace differ:\n      wanted %s\n      got    %s"
                % (fmt_calls(want), fmt_calls(got)))
    first = next((i for i, (w, g) in enumerate(zip(want, got)) if not matches(w, g)),
                 min(len(want), len(got)))
    lo = max(0, first - 3)
    return ("calls in the relay trace differ from call %d on (%d wanted, %d made):\n"
            "      wanted ...%s\n      got    ...%s"
            % (first + 1, len(want), len(got), fmt_calls(want[lo:first + 6]),
               fmt_calls(got[lo:first + 6])))


def tree_diff(want, got):
    problems = []
    for path in sorted(set(want) | set(got)):
        if path not in got:
            problems.append("%s missing" % path)
        elif path not in want:
            problems.append("%s should not be there" % path)
        elif want[path][0] != got[path][0]:
            problems.append("%s holds %r, wanted %r"
                            % (path, (got[path][0] or b"")[:60], (want[path][0] or b"")[:60]))
        elif want[path][1] != got[path][1]:
            problems.append("%s: read-only %s, wanted %s"
                            % (path, got[path][1], want[path][1]))
    return problems


def guard_check(env, notes):
    """The driver's guard: a program that never ends is ended, and the run
    fails instead of hanging."""
    out_path = os.path.join(env.logs, "guard.out")
    with open(out_path, "wb") as out, open(os.path.join(env.logs, "guard.err"), "wb") as err:
        status = subprocess.run(["wine", env.driver, "--timeout", "2",
                                 "C:\\windows\\system32\\notepad.exe", "C:\\"],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                timeout=60, env=env.wine_env()).returncode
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


# --- two runs started together ----------------------------------------------

TOGETHER_ROUNDS = 5
TOGETHER_FILES = 300
TOGETHER_NAME = ("two runs started together on a pack of %d files and an 8 MiB language "
                 "file, %d rounds: one after the other, both whole" %
                 (TOGETHER_FILES, TOGETHER_ROUNDS))


def together_case():
    names = ["part%03d.dat" % i for i in range(TOGETHER_FILES)]
    pack = {n: (("%s, the pack's copy\r\n" % n).encode() * 200)[:4096] for n in names}
    pack[LANGUAGE_FILE] = (b"; a large language file\r\n" +
                           b"MenuFile=File\r\n" * 600000)[:8 << 20]
    prog = {n: b"old " + n.encode() for n in names}
    prog[LANGUAGE_FILE] = OLD_LNG
    return Case(TOGETHER_NAME, 0, [info(LNG_OK)], args=" ".join(names), pack=pack,
                prog=prog, lands=installed_ok(*names))


def placing_span(trace, pid, program):
    """When a run started (its first traced call) and from when to when it
    placed files (the first CopyFileA to the return of the last
    MoveFileExA), in seconds of Wine's clock (+timestamp)."""
    calls = installer_relay_calls(trace, pid, program)
    copies = [c.call.time for c in calls if c.call.function == "CopyFileA"]
    moves = [c.ret.time for c in calls if c.call.function == "MoveFileExA" and c.ret]
    if not calls or not copies or not moves:
        raise ValueError("no copy or rename of process %04x in the trace" % pid)
    return calls[0].call.time, copies[0], moves[-1]


def together_check(env, notes):
    """Two drivers started at once in one prefix, each finding the boxes of
    its own installer: the second run waits for the first, then places
    every file itself. Each run is checked as a case (boxes, exit code,
    files, calls); their placements must not overlap in time, and in at
    least one round the second must have started while the first placed
    its files (else nothing was tested)."""
    case = together_case()
    problems = []
    waited = 0
    for round_ in range(1, TOGETHER_ROUNDS + 1):
        prepare(env, case)
        want_tree = expected_tree(env, case, snapshot(env))
        start = time.monotonic()
        runs = [start_driver(env, case, "two.%d%s" % (round_, x),
                             debug="+timestamp,+pid,+relay,+loaddll") for x in "ab"]
        results = [finish_driver(env, process, out) for process, out, _ in runs]
        took = time.monotonic() - start
        spans = []
        for (_, _, trace), (records, found), x in zip(runs, results, "ab"):
            if records is not None:
                found += check_run(env, case, records, trace, want_tree, [])
                pids = [r["pid"] for r in records if "pid" in r]
                try:
                    if len(pids) == 1:
                        spans.append(placing_span(trace, pids[0], env.program(case.installer)))
                except (ValueError, IndexError) as e:
                    found.append("relay trace: %s" % e)
            problems += ["round %d, run %s: %s" % (round_, x, p) for p in found]
        if len(spans) == 2:
            first, second = sorted(spans, key=lambda span: span[1])
            if second[1] < first[2]:
                problems.append("round %d: the runs placed files at the same time "
                                "(%.3f-%.3f and %.3f-%.3f)" % (round_, first[1], first[2],
                                                               second[1], second[2]))
            if second[0] < first[2]:
                waited += 1
        notes.append("      round %d: %.1f s, placing %s" % (round_, took, " and ".join(
            "%.2f s" % (span[2] - span[1]) for span in spans)))
        if problems:
            break
    if not problems and waited == 0:
        problems.append("in no round did the second run start before the first had "
                        "placed its files: the two never met")
    notes.append("      the second run started while the first placed files in %d of "
                 "%d rounds" % (waited, TOGETHER_ROUNDS))
    if problems:
        problems.append("logs: %s/two.*" % env.logs)
    return problems


def needs_small_drive(case):
    return isinstance(case, Case) and case.prog_dir.upper().startswith("E:")


def run_one(env, index, case, notes):
    """A case of the table, or a check of its own (a function)."""
    if isinstance(case, MarkerCase):
        return with_logs(env, index, marker_check(env, case, index, notes))
    if not isinstance(case, Case):
        return case(env, notes)
    return with_logs(env, index, check(env, case, index, notes))


def run_all(envs, checks):
    """Each worker takes the next check it can run (the first worker alone
    has E:); the results are printed in the order of the table."""
    results = [None] * len(checks)
    done = [threading.Event() for _ in checks]
    pending = list(range(len(checks)))
    lock = threading.Lock()

    def work(env):
        while True:
            with lock:
                pick = next((i for i in pending
                             if env.index == 0 or not needs_small_drive(checks[i][2])),
                            None)
                if pick is None:
                    return
                pending.remove(pick)
            index, name, case = checks[pick]
            notes = []
            start = time.monotonic()
            try:
                problems = run_one(env, index, case, notes)
            except Exception as e:  # a broken case fails; the others still run
                problems = ["%s: %s" % (type(e).__name__, e)]
            results[pick] = (problems, notes, time.monotonic() - start)
            done[pick].set()

    threads = [threading.Thread(target=work, args=(env,), daemon=True) for env in envs]
    for t in threads:
        t.start()
    for i in range(len(checks)):
        done[i].wait()
        yield checks[i][1], results[i]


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
    envs = [Env(k, prefix) for k, prefix in
            enumerate(os.environ["QLI_PREFIXES"].split(":"))]
    # The longest first, so that it runs beside the others.
    checks = [(0, TOGETHER_NAME, together_check)]
    checks += [(index, case.name, case) for index, case in enumerate(CASES, 1)]
    checks += [(index, case.name, case)
               for index, case in enumerate(MARKER_CASES, len(CASES) + 1)]
    checks.append((0, GUARD_NAME, guard_check))
    # The raised run against the user's moves: checks of their own.
    import attack_scenarios
    checks += [(0, name, check) for name, check in attack_scenarios.CHECKS]
    checks = [c for c in checks if not only or only in c[1]]
    passed = failed = 0
    for name, (problems, notes, took) in run_all(envs, checks):
        if problems:
            failed += 1
            print("FAIL %-66s %5.1f s" % (name, took))
            for p in problems:
                print("     " + p)
        else:
            passed += 1
            print("ok   %-66s %5.1f s" % (name, took))
        if verbose:
            for n in notes:
                print(n)
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
