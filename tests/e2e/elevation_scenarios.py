#!/usr/bin/python3
"""End-to-end cases of the run with raised rights, as the ordinary Unix user
of user_scenarios.py (for whom Wine enforces the Unix rights), each started
by the driver with --tree (the installer and the runs of its own image it
starts) and, where the case says so, --limited (the limited token linked to
the driver's own, as an administrator's programs have before the consent
prompt); the default is Wine's "full" token.

Wine has no consent prompt and changes no rights: ShellExecuteExA "runas" is
a plain start, the second run keeps the limited token, and it can no more
create a file in a folder of mode 555 than the first. So the cases make the
outcome tell which process did the work: the program folder refuses new
files while the files in it that a case names are writable, so the second
run replaces them in place and a name the folder lacks fails there; every
box must come from the second process, and the first must exit with its
code. A fault that keeps the work in the first run, passes another code on,
or starts a third run shows; --max-processes 2 ends a relaunch without end.

The second run must also earn its rights. A folder it may not take
(System32 by any path, a link to it, a drive's root) starts no second run;
links and hard links below either folder are refused by it, and names that
stay inside by other spellings are placed. Ended from outside
(driver.exe --terminate CODE at its first box), it passes on no code: the
first exits 4. Two cases run two drivers side by side: the swap (swap.exe
renames and writes the executable of a run waiting for the one-run mutex)
and a waiting run raising the first's box (front.exe holds the foreground
first and reports each change).

Checked from the driver: the boxes, byte for byte, and the process of each;
the installer's processes with their parents and exit codes; every file on
D: and C: (the landed ones with the pack's bytes, the rest untouched, no
temporary or probe left). From Wine's trace (+pid,+relay,+loaddll): how many
processes loaded the installer (one that starts and ends between two looks
of the driver counts too); the first's probe of the folder and its start of
the second after CoInitializeEx; the second's silence (no probe, no one-run
mutex, no start, no ole32); shell32 and ole32 loaded by LoadLibraryExA with
LOAD_LIBRARY_SEARCH_SYSTEM32 or a full System32 path, and, if at all, from
System32 only; from +exec, the start's verb, mask and owner window (made,
raised and destroyed by the first run), the marker's token naming the file
mapping the first run made and the folder it probed as the next argument; the first run's own executable held from before
the one-run mutex until the start has returned. (The binary checks run as
root, for whom no folder refuses a file under Wine, so this check of the
traced relaunch is made here.)

Run by run.sh after user_scenarios.py, with its variables (QLI_USER,
QLI_USER_DIR, QLI_USER_HOME, QLI_USER_PREFIX and scenarios.py's).

Usage: elevation_scenarios.py [-k SUBSTRING] [-v]
       elevation_scenarios.py --any [-k SUBSTRING]   exit 0 if a case matches
"""

import os
import re
import subprocess
import sys
import time

import relaytrace
import scenarios as sc
import user_scenarios as us
from scenarios import LANGUAGE_FILE, LNG_FAILED, LNG_OK, error, file_failed, info

PROG = "C:\\Programs\\Quillfen"
PACK = "D:\\Packs\\Pack"
LOCKED = {PROG: 0o555}
PROBE_NAME = "LNGPROBE.TMP"
PROBE = PROG + "\\" + PROBE_NAME
MARKER = "/elevated?0b7e4c2a-91d5-4f3e-8a6c-5d2f1e9b3a70"
# The argument of the run started with raised rights: the marker, "?", and
# the token naming its outcome's channel.
MARKER_ARGUMENT = re.compile(re.escape(MARKER) + r"\?([0-9a-f]{32})\Z")
OUTCOME_CHANNEL = "Local\\QuillfenLanguageInstaller."
CAPTION = sc.CAPTION
SYSTEM32_FOLDER = "C:\\windows\\system32"
KERNEL = {"kernel32", "kernelbase"}
USER = {"user32"}
SYSTEM32 = "c:\\windows\\system32\\"
SHELL_DLLS = ("shell32.dll", "ole32.dll")
LOAD_LIBRARY = {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
FILE_SHARE_READ = 1
SHARE_ALL = 7
CREATE_NEW = 1
OPEN_EXISTING = 3
INVALID_HANDLE_VALUE = 0xFFFFFFFF
INFINITE = 0xFFFFFFFF
FILE_FLAG_DELETE_ON_CLOSE = 0x04000000
COINIT_APARTMENTTHREADED_NO_OLE1DDE = 0x6
TOKEN_ELEVATION_TYPE = 18
SEE_MASK_NOCLOSEPROCESS_FLAG_NO_UI = 0x440
ERROR_SHARING_VIOLATION = 32
# The calls the checks read, for the user's prefix.
RELAY = ";".join(
    ["user32.MessageBoxA", "user32.CreateWindowExA", "user32.SetForegroundWindow",
     "user32.DestroyWindow", "user32.FindWindowA", "shell32.ShellExecuteExA",
     "ole32.CoInitializeEx", "combase.CoInitializeEx", "advapi32.GetTokenInformation",
     "kernelbase.GetTokenInformation"] +
    ["%s.%s" % (m, f) for f in sorted(LOAD_LIBRARY | {
        "CreateFileA", "GetFileAttributesA", "CreateMutexA", "OpenMutexA", "CloseHandle",
        "WaitForSingleObject", "CopyFileA", "MoveFileExA", "CreateFileMappingA",
        "CreateFileMappingW", "OpenFileMappingA", "OpenFileMappingW"})
     for m in ("kernel32", "kernelbase")])
# +exec: ShellExecuteEx's own line, with the mask, the owner window and the
# verb, which the relay trace shows only behind a pointer.
DEBUG = "+pid,+relay,+loaddll,+exec"
# Wine 8 traces each start as 'SHELL_execute mask=0x00000440 hwnd=00010064
# verb=L"runas" file=L"..." parm=L"..." dir=...'.
SHELL_EXECUTE = re.compile(r"trace:exec:SHELL_execute mask=0x([0-9a-f]+) hwnd=([0-9a-fA-F]+) ")


def old(*names):
    """The program folder's copies: each its own bytes, so that a file
    placed under another's name shows."""
    return {n: b"the old " + n.encode("utf-8") + b"\r\n" for n in names}


def new(*names):
    return {n: b"the pack's " + n.encode("utf-8") + b"\r\n" for n in names}


class ElevationCase(us.UserCase):
    """A UserCase started with token "limited" or "full"; relaunch: whether a
    second run must do the work; elsewhere: Windows path -> bytes of files
    outside the two folders (the user's, laid after them); links: Windows
    path -> a Windows path it is a Unix symlink to (a link to Windows
    programs), or ("hard", path) for a hard link; watch: folders outside
    every root (System32) whose entries must stay as they were; probe:
    whether the first run's probe is checked (None where it may not probe at
    all, for a folder it refuses before asking); lng_refused: the first run
    asks whether QUILLFEN.LNG opens for writing, and is refused; terminate:
    the code with which the driver ends the second run at its first box;
    gone: Windows paths that must be gone after the run."""

    def __init__(self, name, exit_code, boxes, token="limited", relaunch=True,
                 elsewhere=None, links=None, watch=(), probe=True, lng_refused=False,
                 terminate=None, gone=(), **kwargs):
        kwargs.setdefault("prog_dir", PROG)
        kwargs.setdefault("pack_dir", PACK)
        super().__init__(name, exit_code, boxes, **kwargs)
        self.name = "raised rights: " + name
        self.token = token
        self.relaunch = relaunch
        self.elsewhere = dict(elsewhere or {})
        self.links = dict(links or {})
        self.watch = list(watch)
        self.probe = probe
        self.lng_refused = lng_refused
        self.terminate = terminate
        self.gone = list(gone)


# Names that leave one of the two folders: the destination (C:\Programs\Pack,
# which the user may write) or the source (D:\Packs\Quillfen). Without the
# second run's check both would be placed.
LEAVING = ["..\\Pack\\extra.txt", "..\\Quillfen\\notes.txt"]
LEAVING_FILES = {"C:\\Programs\\Pack\\extra.txt": b"the old extra.txt\r\n",
                 "D:\\Packs\\Quillfen\\notes.txt": b"notes from beside the pack\r\n"}
# Spaces, a backslash before a space and at a name's end (a folder, which
# cannot be copied: its own box), names outside code page 1252.
ODD = ["Read Me.txt", "sub\\ lead.txt", "\u0141\u00f3d\u017a.txt",
       "\u65e5\u672c\u8a9e \u30c6\u30ad\u30b9\u30c8.txt",
       "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.txt"]
ODD_ARGV = [ODD[0], "sub\\", ODD[1], ODD[2], ODD[3], ODD[4], "sub two\\"]
KEEP = {"sub two\\keep.txt": b"stays\r\n"}

# Names that stay inside both folders by other ways of writing them: a
# forward slash, a ".." that comes back, and one that leaves both folders
# and comes back in under another case (the pack's folder is named as
# Quillfen's is, so that it stays inside both). Windows compares names
# without regard to case, as the second run must.
INSIDE = ["readme.txt", "sub/data.bin", "sub\\..\\notes.txt", "..\\QUILLFEN\\x.dat"]
INSIDE_FILES = ["readme.txt", "sub\\data.bin", "notes.txt", "x.dat"]
INSIDE_PACK = "D:\\Packs\\Quillfen"

# Links below either folder and a hard link in the pack, each to a file or
# folder outside both that the user may read and write: only the second
# run's check keeps them out (Wine follows a Unix symlink as Windows a link).
OUTSIDE = "C:\\Programs\\Outside"
SECRET = "D:\\Packs\\Secret"
LINKED = ["link\\evil.dll", "evil.txt", "plink\\secret.txt", "secret.txt", "hard.txt"]
LINKS = {PROG + "\\link": OUTSIDE, PROG + "\\evil.txt": OUTSIDE + "\\target.txt",
         PACK + "\\plink": SECRET, PACK + "\\secret.txt": SECRET + "\\secret.txt",
         PACK + "\\hard.txt": ("hard", SECRET + "\\hard.txt")}
LINKED_FILES = {OUTSIDE + "\\evil.dll": b"the old evil.dll outside\r\n",
                OUTSIDE + "\\target.txt": b"the old target outside\r\n",
                SECRET + "\\secret.txt": b"a secret beside the pack\r\n",
                SECRET + "\\hard.txt": b"another secret beside the pack\r\n"}

# Quillfen's folder may not be one of these, by whatever path it is reached:
# the first run does not ask for rights for it and goes on with the user's
# own, which cannot create files there (the folder is made to refuse new
# files for the case, so that without the check a second run does start).
SYSTEM32_PATHS = [
    ("by its name", SYSTEM32_FOLDER + "\\notepad.exe"),
    ("written with \\\\?\\", "\\\\?\\" + SYSTEM32_FOLDER + "\\notepad.exe"),
    ("with a trailing dot", SYSTEM32_FOLDER + ".\\notepad.exe"),
    ("through ..", "C:\\windows\\Fonts\\..\\system32\\notepad.exe"),
]
REFUSED_FOLDER_BOXES = [error(file_failed("evil.dll")), error(LNG_FAILED)]
SYSTEM32_LOCKED = {SYSTEM32_FOLDER: 0o555}
DRIVE_ROOT = "R:\\"

# Quillfen's folder 243 characters long: its language file's path fits
# (256), the old probe's name (QUILLFEN.LNG~probe) would not.
LONG_PROG = "C:\\Programs\\" + ("Quillfen-" * 26)[:231]

# The second run's ends from outside: every code the installer gives, one
# it never gives, and an access violation's.
TERMINATE_CODES = [0, 1, 2, 3, 4, 5, 0xC0000005]

CASES = [
    ElevationCase("limited token, folder 555: a second run replaces in place, "
                  "its exit 0 passed on", 0, [info(LNG_OK)], args="readme.txt",
                  pack=new("readme.txt"), prog=old("readme.txt", LANGUAGE_FILE),
                  modes=LOCKED, lands=["readme.txt", LANGUAGE_FILE]),
    ElevationCase("limited token, folder 555: a name it lacks fails, names "
                  "leaving either folder are refused, exit 3 passed on", 3,
                  [error(file_failed("missing.txt"))] +
                  [error(file_failed(n)) for n in LEAVING] + [info(LNG_OK)],
                  args=" ".join(["readme.txt", "missing.txt"] + LEAVING),
                  pack=new("readme.txt", "missing.txt", "extra.txt"),
                  prog=old("readme.txt", "notes.txt", LANGUAGE_FILE),
                  elsewhere=LEAVING_FILES, modes=LOCKED,
                  lands=["readme.txt", LANGUAGE_FILE]),
    ElevationCase("limited token, folder 555, its QUILLFEN.LNG 444: exit 4 "
                  "passed on", 4, [error(LNG_FAILED)], args="readme.txt",
                  pack=new("readme.txt"), prog=old("readme.txt", LANGUAGE_FILE),
                  modes={PROG + "\\" + LANGUAGE_FILE: 0o444, PROG: 0o555},
                  lands=["readme.txt"]),
    ElevationCase("limited token, odd names through the second run: each "
                  "its own outcome", 3,
                  [error(file_failed("sub\\")), error(file_failed("sub two\\")),
                   info(LNG_OK)],
                  argv=ODD_ARGV,
                  args=" ".join('"%s"' % a if " " in a else a for a in ODD_ARGV),
                  pack={**new(*ODD), **KEEP}, prog={**old(*ODD, LANGUAGE_FILE), **KEEP},
                  modes={PROG: 0o555, PROG + "\\sub": 0o555, PROG + "\\sub two": 0o555},
                  lands=ODD + [LANGUAGE_FILE], wide=True),
    # The folder takes new files: no second run, the names are taken as
    # given, leaving or not.
    ElevationCase("limited token, folder 755: no second run, placed as "
                  "without raised rights", 0, [info(LNG_OK)], relaunch=False,
                  args=" ".join(["readme.txt", "missing.txt"] + LEAVING),
                  pack=new("readme.txt", "missing.txt", "extra.txt"),
                  prog=old("readme.txt", "notes.txt", LANGUAGE_FILE),
                  elsewhere=LEAVING_FILES,
                  lands=["readme.txt", "missing.txt", LANGUAGE_FILE] + LEAVING),
    # Rights already raised (Wine's default token): nothing to ask for; the
    # folder refuses the language file it lacks.
    ElevationCase("full token, folder 555: no second run, the notices, exit 4",
                  4, [error(file_failed("missing.txt")), error(LNG_FAILED)],
                  token="full", relaunch=False, args="readme.txt missing.txt",
                  pack=new("readme.txt", "missing.txt"), prog=old("readme.txt"),
                  modes=LOCKED, lands=["readme.txt"]),
] + [
    ElevationCase("limited token, \"EXE Path\" in System32 %s (555): no second run, "
                  "nothing placed there, exit 4" % how, 4, REFUSED_FOLDER_BOXES,
                  relaunch=False, probe=None, values=[sc.value(path)], args="evil.dll",
                  pack=new("evil.dll"), modes=SYSTEM32_LOCKED, watch=[SYSTEM32_FOLDER])
    for how, path in SYSTEM32_PATHS
] + [
    ElevationCase("limited token, Quillfen's folder a link to System32 (555): no "
                  "second run, nothing placed there, exit 4", 4, REFUSED_FOLDER_BOXES,
                  relaunch=False, probe=None, values=[sc.value(PROG + "\\notepad.exe")],
                  prog_exe=False, links={PROG: SYSTEM32_FOLDER}, args="evil.dll",
                  pack=new("evil.dll"), modes=SYSTEM32_LOCKED, watch=[SYSTEM32_FOLDER]),
    ElevationCase("limited token, \"EXE Path\" at a drive's root (R:\\, 555): no second "
                  "run, nothing placed there, exit 4", 4, REFUSED_FOLDER_BOXES,
                  relaunch=False, probe=None, prog_dir=DRIVE_ROOT,
                  values=[sc.value(DRIVE_ROOT + "quillfen.exe")], args="evil.dll",
                  pack=new("evil.dll"), modes={DRIVE_ROOT: 0o555}),
] + [
    # The registered path as the registry has it, not as Windows resolves
    # it: the second run must confine by the folder's real path.
    ElevationCase("limited token, \"EXE Path\" %s: every name placed through the "
                  "second run, exit 0" % how, 0, [info(LNG_OK)],
                  values=[sc.value(path)], pack_dir=INSIDE_PACK, args=" ".join(INSIDE),
                  pack=new(*INSIDE_FILES), prog=old(*INSIDE_FILES + [LANGUAGE_FILE]),
                  modes={PROG: 0o555, PROG + "\\sub": 0o555},
                  lands=INSIDE + [LANGUAGE_FILE])
    for how, path in [("with forward slashes", PROG.replace("\\", "/") + "/quillfen.exe"),
                      ("with a .. part", "C:\\Programs\\Other\\..\\Quillfen\\quillfen.exe")]
] + [
    ElevationCase("limited token, links below either folder and a hard link in the "
                  "pack: each refused by the second run, nothing outside read or "
                  "written, exit 3", 3,
                  [error(file_failed(n)) for n in LINKED] + [info(LNG_OK)],
                  args=" ".join(LINKED), pack=new("link\\evil.dll", "evil.txt"),
                  prog=old("plink\\secret.txt", "secret.txt", "hard.txt", LANGUAGE_FILE),
                  elsewhere=LINKED_FILES, links=LINKS,
                  modes={PROG: 0o555, PROG + "\\plink": 0o555}, lands=[LANGUAGE_FILE]),
    # In place (folder 555), a copy onto a hard link would write into the
    # other name's file: Wine keeps each name's own final path, so only the
    # link count tells.
    ElevationCase("limited token, folder 555, a destination hard-linked to a file "
                  "outside: refused by the second run, the other file untouched, exit 3",
                  3, [error(file_failed("shared.txt")), info(LNG_OK)], args="shared.txt",
                  pack=new("shared.txt"), prog=old(LANGUAGE_FILE),
                  elsewhere={OUTSIDE + "\\other.txt": b"the other name's file\r\n"},
                  links={PROG + "\\shared.txt": ("hard", OUTSIDE + "\\other.txt")},
                  modes=LOCKED, lands=[LANGUAGE_FILE]),
] + [
    # A kill is no outcome, whatever code it leaves: the second run is ended
    # at its first box, before it has placed anything.
    ElevationCase("limited token, the second run ended by TerminateProcess with "
                  "exit code %s: the first exits 4" % code_text, 4,
                  [error(file_failed("missing.txt"))], terminate=code,
                  args="missing.txt readme.txt", pack=new("readme.txt"),
                  prog=old("readme.txt", LANGUAGE_FILE), modes=LOCKED)
    for code, code_text in [(c, "0x%08X" % c if c > 255 else str(c))
                            for c in TERMINATE_CODES]
] + [
    # The probe's two questions. Under Wine a sticky folder lets the user
    # make a new file but not replace root's: the first run must ask for
    # rights, and the second, with the same rights under Wine, fails there.
    ElevationCase("limited token, a root-owned QUILLFEN.LNG in a sticky folder: a "
                  "second run starts, its exit 4 passed on", 4, [error(LNG_FAILED)],
                  prog=old(LANGUAGE_FILE), modes={PROG: 0o1777},
                  root_owned=[PROG, PROG + "\\" + LANGUAGE_FILE], lng_refused=True),
] + [
    # A probe's leftover is removed only where it is as the probe leaves
    # one, empty, and is no name the run installs; else the folder's answer
    # is unknown: no second run, the user's own rights (the user may replace
    # its own file in the sticky folder, not root's QUILLFEN.LNG).
    ElevationCase("limited token, sticky folder, %s: %s" % (how, outcome), 4,
                  [error(LNG_FAILED)], relaunch=relaunch, probe=True if relaunch else None,
                  lng_refused=relaunch, args=args, pack=pack,
                  prog={**old(LANGUAGE_FILE), PROBE_NAME: leftover}, modes={PROG: 0o1777},
                  root_owned=[PROG, PROG + "\\" + LANGUAGE_FILE], lands=lands,
                  gone=[PROBE] if relaunch else [])
    for how, leftover, args, pack, lands, relaunch, outcome in [
        ("an empty LNGPROBE.TMP left over", b"", "", None, [], True,
         "removed, a second run starts, its exit 4 passed on"),
        ("a LNGPROBE.TMP holding bytes left over", b"not the probe's\r\n", "", None, [],
         False, "kept, no second run, exit 4"),
        ("an empty LNGPROBE.TMP left over that the pack installs", b"", PROBE_NAME,
         new(PROBE_NAME), [PROBE_NAME], False,
         "not taken for the probe's, no second run, placed, exit 4")]
] + [
    ElevationCase("limited token, a read-only QUILLFEN.LNG in a writable folder: no "
                  "second run, exit 4", 4, [error(LNG_FAILED)], relaunch=False,
                  prog=old(LANGUAGE_FILE), modes={PROG + "\\" + LANGUAGE_FILE: 0o444}),
    ElevationCase("limited token, Quillfen's folder 243 characters long (555): a "
                  "second run starts, replaces in place, exit 0", 0, [info(LNG_OK)],
                  prog_dir=LONG_PROG, prog=old(LANGUAGE_FILE), modes={LONG_PROG: 0o555},
                  lands=[LANGUAGE_FILE]),
]


class ElevEnv(us.UserEnv):
    """The user's prefix of user_scenarios.py with a drive R: of its own,
    whose root a case may use as Quillfen's folder. A Windows path is found
    on Unix without regard to case, as Wine finds it."""

    def __init__(self):
        super().__init__()
        self.drive_r = os.path.join(self.wine.dir, "r")
        link = os.path.join(self.wine.prefix, "dosdevices", "r:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.drive_r, link)
        os.lchown(link, self.wine.uid, self.wine.gid)

    def unix(self, win_path):
        if win_path[:2].upper() == "R:":
            rest = win_path[2:].replace("\\", "/").lstrip("/")
            path = os.path.normpath(os.path.join(self.drive_r, rest))
        else:
            path = sc.Env.unix(self, win_path)
        return resolve_case(path)

    def roots(self):
        out = sc.Env.roots(self)
        if os.path.isdir(self.drive_r):
            out.append(self.drive_r)
        return out

    def outside(self, win_path):
        """Whether a Windows path lies in the prefix's own folders on C:
        (System32), which no case clears."""
        parts = win_path.replace("/", "\\").split("\\")
        return win_path[:2].upper() == "C:" and len(parts) > 1 and \
            any(parts[1].lower() == n.lower() for n in self.c_template)


def resolve_case(path):
    """path, each missing part replaced by one of another case beside it."""
    if os.path.lexists(path):
        return path
    head, tail = os.path.split(path)
    if not tail or head == path:
        return path
    head = resolve_case(head)
    if os.path.isdir(head) and not os.path.lexists(os.path.join(head, tail)):
        for n in os.listdir(head):
            if n.lower() == tail.lower():
                return os.path.join(head, n)
    return os.path.join(head, tail)


def prepare(env, case):
    us.prepare(env, case)
    for path, data in case.elsewhere.items():
        unix = env.unix(path)
        os.makedirs(os.path.dirname(unix), exist_ok=True)
        with open(unix, "wb") as f:
            f.write(data)
    for path, target in case.links.items():
        unix = env.unix(path)
        # Quillfen's folder itself may be the link: us.prepare made it.
        if os.path.isdir(unix) and not os.path.islink(unix) and not os.listdir(unix):
            os.rmdir(unix)
        os.makedirs(os.path.dirname(unix), exist_ok=True)
        if isinstance(target, tuple):
            os.link(env.unix(target[1]), unix)
        else:
            os.symlink(env.unix(target), unix)
    # Ownership only: the modes of us.prepare stay.
    for root in env.roots():
        env.wine.give(root)
    for path in case.root_owned:
        os.chown(env.unix(path), 0, 0)


def user_popen(env, args, out_path, err_path, debug="-all"):
    """args started as the user with Wine, its output into files (Wine's
    helper processes inherit them and would keep a pipe open)."""
    run_env = dict(os.environ)
    run_env["WINEDEBUG"] = debug
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        return subprocess.Popen(env.wine.command(["wine"] + list(args)), env=run_env,
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL)


def driver_options(case, extra=()):
    options = ["--tree", "--max-processes", "2"] + list(extra)
    if case.token == "limited":
        options.append("--limited")
    if case.terminate is not None:
        options += ["--terminate", str(case.terminate)]
    return options


def run_driver(env, case, index):
    """(records, trace path, problems); records None where the driver hung."""
    tag = os.path.join(env.logs, "elevation-%02d" % index)
    command = [env.driver] + sc.driver_arguments(case, driver_options(case))
    # Files, not pipes: Wine's helper processes inherit them and keep a pipe open.
    with open(tag + ".out", "wb") as out, open(tag + ".trace", "wb") as err:
        try:
            env.wine.wine(command, env={"WINEDEBUG": DEBUG}, stdout=out, stderr=err,
                          timeout=90)
        except subprocess.TimeoutExpired:
            env.wine.restart()
            return None, tag + ".trace", ["the driver itself hung: wine ended after 90 s"]
    records, problems = sc.read_records(tag + ".out")
    return records, tag + ".trace", problems


def own_calls(lines, pid, base, size):
    """The calls the installer's image made in process pid, with returns."""
    return [c for c in relaytrace.calls(relaytrace.of_process(lines, pid))
            if c.call is not None and base <= c.call.caller < base + size]


def dll_of(call):
    """The file name a LoadLibrary call names, lower case, or None."""
    name = call.call.string(0)
    if name is None:
        return None
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    return name.lower()


def text_of(string):
    """A trace string as text, ANSI (UTF-8 for the installer) or wide."""
    if isinstance(string, bytes):
        return string.decode("utf-8", "replace")
    return string


def shell_execute(lines, pid):
    """The first +exec SHELL_execute line of process pid as (mask, hwnd,
    verb, file, parameters), or None."""
    for l in lines:
        if l.pid != pid or l.kind != "other":
            continue
        m = SHELL_EXECUTE.match(l.body)
        if not m:
            continue
        fields = {}
        i = m.end()
        for name in ("verb", "file", "parm"):
            if not l.body.startswith(name + "=", i):
                raise ValueError("no %s= in %r" % (name, l.raw))
            i += len(name) + 1
            if l.body.startswith("(null)", i):
                fields[name] = None
                i += len("(null)")
            else:
                fields[name], i = relaytrace.parse_string(l.body, i)
            i += 1
        return (int(m.group(1), 16), int(m.group(2), 16), fields["verb"], fields["file"],
                fields["parm"])
    return None


def check_owner_window(first, start, exec_line):
    """The owner window of the start: made by the first run (class STATIC,
    the installer's caption), brought to the foreground before the start,
    passed as hwnd, destroyed once ShellExecuteExA has returned; the mask
    and the verb as asked."""
    problems = []
    mask, hwnd, verb, _, _ = exec_line
    if mask != SEE_MASK_NOCLOSEPROCESS_FLAG_NO_UI or verb != "runas":
        problems.append("+exec: wanted mask 0x%x and verb runas, got 0x%x and %r"
                        % (SEE_MASK_NOCLOSEPROCESS_FLAG_NO_UI, mask, verb))
    made = [c for c in first if c.call.is_call("CreateWindowExA", USER) and c.ret and
            c.ret.retval == hwnd and hwnd != 0]
    if not made:
        return problems + ["+exec: the start's hwnd %08x is no window the first run made "
                           "(CreateWindowExA)" % hwnd]
    window = made[0].call
    if (window.string(1), window.string(2)) != (b"STATIC", CAPTION.encode()) or \
            window.index > start.call.index:
        problems.append("the owner window: wanted class STATIC, caption %r, made before "
                        "the start, got %s" % (CAPTION, window.raw))
    raised = [c for c in first if c.call.is_call("SetForegroundWindow", USER) and
              c.call.args[0].number == hwnd]
    if not raised or not window.index < raised[0].call.index < start.call.index:
        problems.append("the owner window %08x not brought to the foreground between "
                        "its making and the start" % hwnd)
    destroyed = [c for c in first if c.call.is_call("DestroyWindow", USER) and
                 c.call.args[0].number == hwnd]
    if not destroyed or start.ret is None or destroyed[0].call.index < start.ret.index:
        problems.append("the owner window %08x not destroyed after ShellExecuteExA "
                        "returned" % hwnd)
    return problems


def check_channel(first, second, start, exec_line, told):
    """The marker with a token, and the outcome's channel named by it, made
    by the first run before the start, and opened by the second as it ends
    by itself (told), or never where it was ended first."""
    parameters = text_of(exec_line[4] or "")
    m = MARKER_ARGUMENT.match(parameters.split(" ", 1)[0])
    if not m:
        return ["+exec: the start's first argument is not the marker with a token: %r"
                % parameters]
    name = OUTCOME_CHANNEL + m.group(1)

    def mappings(calls, functions):
        return [c for c in calls if c.call.function in functions and
                any(text_of(a.string) == name for a in c.call.args if a.string)]

    problems = []
    made = mappings(first, {"CreateFileMappingA", "CreateFileMappingW"})
    if not made or made[0].call.index > start.call.index or not made[0].ret or \
            not made[0].ret.retval:
        problems.append("no file mapping %r made by the first run before the start" % name)
    opened = mappings(second, {"CreateFileMappingA", "CreateFileMappingW",
                               "OpenFileMappingA", "OpenFileMappingW"})
    if told and not opened:
        problems.append("the second run did not open the file mapping %r" % name)
    elif opened and not told:
        problems.append("the second run, ended at its first box, had opened the file "
                        "mapping %r before: the end tests nothing" % name)
    return problems


def program_words(line):
    """A command line's words as the installer splits its own: blanks and
    control characters part them outside quotes, a quote toggles, a
    backslash is itself; empty words are dropped."""
    words, word, quoted, started = [], "", False, False
    for c in line:
        if c == '"':
            quoted = not quoted
            started = True
        elif "\x01" <= c <= " " and not quoted:
            if word:
                words.append(word)
            word, started = "", False
        else:
            word += c
            started = True
    if started and word:
        words.append(word)
    return words


def check_folder_argument(case, exec_line):
    """The argument after the marker: the folder the first run probed,
    "EXE Path"'s directory part with its trailing delimiter, as the raised
    run splits its command line."""
    parameters = text_of(exec_line[4] or "")
    words = program_words(parameters)
    want = sc.directory_part(case.registered_path())
    # A long line the trace may show only in part: as far as it goes.
    rest = parameters.split(" ", 1)[1] if " " in parameters else ""
    if getattr(parameters, "cut", False) and ('"%s"' % want).startswith(rest):
        return []
    if len(words) < 2 or words[1] != want:
        return ["+exec: the argument after the marker is not the probed folder %r: %r"
                % (want, parameters)]
    return []


def check_hold(case, first, start):
    """Its own executable opened first of all (reading, shared for reading
    only), before the one-run mutex, and held until the start returned, or
    let go before the first copy where there is none."""
    program = case.program.lower()
    opens = [c for c in first if c.call.is_call("CreateFileA", KERNEL)]
    mutex = [c for c in first if c.call.is_call({"CreateMutexA", "OpenMutexA"}, KERNEL)]
    own = opens[0] if opens else None
    if own is None or text_of(own.call.string(0) or b"").lower() != program or \
            [a.number for a in own.call.args[1:5]] != [GENERIC_READ, FILE_SHARE_READ, 0,
                                                      OPEN_EXISTING] or \
            own.ret is None or own.ret.retval == INVALID_HANDLE_VALUE:
        return ["the first run's first CreateFileA is not its own executable, read and "
                "shared for reading only: %s" % (own.call.raw if own else None)]
    problems = []
    if not mutex or mutex[0].call.index < own.call.index:
        problems.append("the first run held its executable only after the one-run mutex")
    handle = own.ret.retval
    closed = [c for c in first if c.call.is_call("CloseHandle", KERNEL) and
              c.call.args[0].number == handle and c.call.index > own.call.index]
    copies = [c for c in first if c.call.is_call("CopyFileA", KERNEL)]
    if not closed:
        problems.append("the first run never let its executable go")
    elif start is not None:
        if start.ret is None or closed[0].call.index < start.ret.index:
            problems.append("the first run let its executable go before the start "
                            "had returned")
    elif copies and closed[0].call.index > copies[0].call.index:
        problems.append("the first run held its executable while placing files, "
                        "knowing that it would not ask for rights")
    return problems


def check_trace(env, case, trace_path, driver_pids):
    problems = []
    lines = relaytrace.read(trace_path)
    program = case.program.lower()
    loads = [l for l in lines if l.kind == "load" and l.path.lower() == program]
    pids = []
    for l in loads:
        if l.pid not in pids:
            pids.append(l.pid)
    want = 2 if case.relaunch else 1
    if len(pids) != want:
        return ["trace: %d processes loaded the installer (%s), wanted %d"
                % (len(pids), ", ".join("%04x" % p for p in pids), want)]
    if pids[:len(driver_pids)] != driver_pids:
        problems.append("trace: installer processes %r, the driver saw %r"
                        % (pids, driver_pids))
    size = env.installer.image_size
    base = {l.pid: l.base for l in loads}
    calls = {pid: own_calls(lines, pid, base[pid], size) for pid in pids}
    first = calls[pids[0]]

    def named(cs, function, modules=None):
        return [c for c in cs if c.call.is_call(function, modules)]

    # As the registry has it: the probe is made by the registered path's text.
    folder = sc.directory_part(case.registered_path())
    probe = (folder + PROBE_NAME).encode("utf-8")
    # The probe's leftover is looked at through a handle of its own first.
    probes = [c for c in named(first, "CreateFileA", KERNEL) if c.call.string(0) == probe and
              len(c.call.args) == 7 and c.call.args[4].number == CREATE_NEW]
    looked = [c for c in named(first, "GetFileAttributesA", KERNEL)
              if c.call.string(0) == probe]
    if case.probe is None:
        pass
    elif case.token == "limited":
        args = [a.number for a in probes[0].call.args] if len(probes) == 1 else []
        if len(args) != 7 or args[1:5] != [GENERIC_WRITE, 0, 0, CREATE_NEW] or \
                not args[5] & FILE_FLAG_DELETE_ON_CLOSE:
            problems.append("trace: the first run's probe: wanted one CreateFileA(%r, "
                            "GENERIC_WRITE, 0, NULL, CREATE_NEW, DELETE_ON_CLOSE), got %r"
                            % (probe, [c.call.raw for c in probes]))
        elif not looked or looked[0].call.index > probes[0].call.index:
            problems.append("trace: no look for a leftover probe before the probe")
    elif probes:
        problems.append("trace: the full token's run probed the folder")
    if case.lng_refused:
        language = (folder + LANGUAGE_FILE).encode("utf-8")
        opened = [c for c in named(first, "CreateFileA", KERNEL)
                  if c.call.string(0) == language]
        if not opened or [a.number for a in opened[0].call.args[1:5]] != \
                [GENERIC_WRITE, SHARE_ALL, 0, OPEN_EXISTING] or opened[0].ret is None or \
                opened[0].ret.retval != INVALID_HANDLE_VALUE:
            problems.append("trace: the first run did not ask, and was refused, whether "
                            "%r opens for writing, sharing all: %r"
                            % (language, [c.call.raw for c in opened]))

    starts = named(first, "ShellExecuteExA")
    inits = [c for c in named(first, "CoInitializeEx", {"ole32", "combase"})
             if [a.number for a in c.call.args] == [0, COINIT_APARTMENTTHREADED_NO_OLE1DDE]]
    shell_loads = [c for pid in pids for c in calls[pid]
                   if c.call.function in LOAD_LIBRARY and
                   (dll_of(c) or "").rsplit("\\", 1)[-1] in SHELL_DLLS]
    for c in shell_loads:
        name = dll_of(c)
        flags = c.call.args[2].number if c.call.function.startswith("LoadLibraryEx") else 0
        if not (flags == LOAD_LIBRARY_SEARCH_SYSTEM32 and "\\" not in name) and \
                not (name.startswith(SYSTEM32) and name.count("\\") == 3):
            problems.append("trace: %s not from System32 only: %s" % (name, c.call.raw))
    for l in lines:
        if l.kind == "load" and l.pid in pids and \
                l.path.lower().rsplit("\\", 1)[-1] in SHELL_DLLS and \
                l.path.lower() != SYSTEM32 + l.path.lower().rsplit("\\", 1)[-1]:
            problems.append("trace: loaded from elsewhere than System32: %s" % l.raw)
    if case.relaunch:
        loaded = {dll_of(c).rsplit("\\", 1)[-1] for c in shell_loads
                  if c.ret is not None and c.ret.retval and c.call.pid == pids[0]}
        if loaded != set(SHELL_DLLS):
            problems.append("trace: the first run loaded %r of shell32 and ole32"
                            % sorted(loaded))
        if len(starts) != 1 or starts[0].ret is None or not starts[0].ret.retval:
            problems.append("trace: wanted one ShellExecuteExA that succeeds, got %r"
                            % [c.call.raw for c in starts])
        elif not inits or inits[0].call.index > starts[0].call.index:
            problems.append("trace: no CoInitializeEx(NULL, APARTMENTTHREADED | "
                            "DISABLE_OLE1DDE) before ShellExecuteExA")
        second = calls[pids[1]]
        if len(starts) == 1:
            exec_line = shell_execute(lines, pids[0])
            if exec_line is None:
                problems.append("trace: no +exec SHELL_execute line of the first run")
            else:
                if text_of(exec_line[3]).lower() != program:
                    problems.append("+exec: started %r, wanted the installer's own %r"
                                    % (exec_line[3], case.program))
                problems += check_owner_window(first, starts[0], exec_line)
                problems += check_channel(first, second, starts[0], exec_line,
                                          case.terminate is None)
                problems += check_folder_argument(case, exec_line)
            problems += check_hold(case, first, starts[0])
        for what, found in (
                ("a probe", [c for c in named(second, "CreateFileA", KERNEL)
                             if c.call.string(0) == probe]),
                ("the one-run mutex", named(second, {"CreateMutexA", "OpenMutexA"}, KERNEL)),
                ("a token query", [c for c in named(second, "GetTokenInformation")
                                   if c.call.args[1].number == TOKEN_ELEVATION_TYPE]),
                ("a start", named(second, "ShellExecuteExA")),
                # shell32 it may load, from System32, for the system's folders.
                ("ole32", [c for c in shell_loads if c.call.pid == pids[1] and
                           dll_of(c).rsplit("\\", 1)[-1] == "ole32.dll"])):
            if found:
                problems.append("trace: the second run asked for %s: %s"
                                % (what, found[0].call.raw))
        boxes_of_first = named(first, "MessageBoxA", {"user32"})
        if boxes_of_first and case.terminate is None:
            problems.append("trace: the first run showed a box: %s" % boxes_of_first[0].call.raw)
    else:
        if starts or shell_loads:
            problems.append("trace: no second run wanted, got %r"
                            % [c.call.raw for c in starts + shell_loads])
        problems += check_hold(case, first, None)
    return problems


def outside_modes(env, case):
    """The modes a case changes outside every root, to be put back."""
    return {path: os.stat(env.unix(path)).st_mode & 0o7777
            for path in case.modes if env.outside(path)}


def listing(env, folders):
    return {f: sorted(os.listdir(env.unix(f))) for f in folders}


def check(env, case, index, notes):
    if not isinstance(case, ElevationCase):
        return case.check(env, index, notes)
    restore = outside_modes(env, case)
    try:
        return check_case(env, case, index, notes)
    finally:
        for path, mode in restore.items():
            os.chmod(env.unix(path), mode)


def check_case(env, case, index, notes):
    prepare(env, case)
    before = sc.snapshot(env)
    watched = listing(env, case.watch)
    want_tree = us.expected_tree(env, case, before)
    for path in case.gone:
        want_tree.pop(env.unix(path), None)
    records, trace_path, problems = run_held(env, case, index)
    if records is None:
        return problems
    errors = ["driver: " + r["error"] for r in records if "error" in r]
    if errors:
        # A run the driver ended may leave a process it did not see.
        env.wine.restart()
    problems += errors
    processes = [r for r in records if "process" in r]
    pids = [p["process"] for p in processes]
    boxes = [r for r in records if "box" in r]
    if case.terminate is not None:
        # What the first run shows once its second is gone is not laid down.
        notes += ["      the first run's box %r" % b["text"] for b in boxes
                  if pids and b["owner"] == pids[0]]
        boxes = [b for b in boxes if not pids or b["owner"] != pids[0]]
    exits = [r["exit"] for r in records if "exit" in r]
    ended = {r["ended"]: r["code"] for r in records if "ended" in r}
    order = [r["ended"] for r in records if "ended" in r]

    problems += us.boxes_and_exit(case, boxes, exits)

    if not pids:
        problems.append("the driver saw no process")
    elif case.relaunch:
        if len(pids) != 2 or processes[1]["parent"] != pids[0]:
            problems.append("processes: wanted the installer and one it started, got %r"
                            % processes)
        else:
            owners = sorted({b["owner"] for b in boxes})
            if owners and owners != [pids[1]]:
                problems.append("boxes shown by %r, wanted by the second run %d only"
                                % (owners, pids[1]))
            second_code = case.exit_code if case.terminate is None else case.terminate
            if ended.get(pids[1]) != second_code:
                problems.append("the second run exited with %r, wanted %d"
                                % (ended.get(pids[1]), second_code))
            if case.terminate is not None and not any(
                    r.get("terminated") == pids[1] for r in records):
                problems.append("the driver did not end the second run")
            if order != [pids[1], pids[0]]:
                problems.append("processes ended in the order %r: the first did not "
                                "wait for the second" % order)
    elif len(pids) != 1 or any(b["owner"] != pids[0] for b in boxes):
        problems.append("no second run wanted, got processes %r" % processes)

    if pids and not errors:
        try:
            problems += check_trace(env, case, trace_path, pids)
        except (ValueError, IndexError) as e:
            problems.append("relay trace: %s" % e)

    after = sc.snapshot(env)
    problems += ["%s: stray temporary" % path for path in sorted(after)
                 if path.endswith(sc.TEMPORARY_SUFFIX) and path not in want_tree]
    problems += sc.tree_diff(want_tree, after)
    for folder, names in listing(env, case.watch).items():
        if names != watched[folder]:
            problems.append("%s: entries added %r, removed %r" % (
                folder, sorted(set(names) - set(watched[folder])),
                sorted(set(watched[folder]) - set(names))))
    for p in processes:
        notes.append("      process %d, parent %d, at %d ms, exit %r"
                     % (p["process"], p["parent"], p["ms"], ended.get(p["process"])))
    for b in boxes:
        notes.append("      box %d at %d ms from %d: %r"
                     % (b["box"], b["ms"], b["owner"], b["caption"]))
    if problems:
        problems.append("logs: %s/elevation-%02d.out, .trace" % (env.logs, index))
    return problems


# --- two runs at once -------------------------------------------------------

WAIT_TIMEOUT = 0x102
PACK_B = "D:\\Packs\\PackB"
B_FILES = {PACK_B + "\\" + LANGUAGE_FILE: b"; pack B's language file\r\n",
           PACK_B + "\\readme.txt": b"pack B's readme.txt\r\n"}


def wait_until(test, seconds):
    """test() polled until true or seconds have passed; its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = test()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.02)


def records_of(path):
    return sc.read_records(path)[0] if os.path.exists(path) else []


def windows_path(unix):
    """A Unix path as the prefix's Z: shows it."""
    return "Z:" + unix.replace("/", "\\")


def test_program(env, name):
    """A program of ours beside the driver, copied where the user may run it."""
    path = os.path.join(env.wine.dir, name)
    if not os.path.exists(path):
        with open(os.path.join(os.path.dirname(os.environ["QLI_DRIVER"]), name), "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data)
        env.wine.give(path)
    return path


class Together:
    """Two drivers of one case table's runs side by side, A's first box held
    open (--ack-dir) until the check lets it go."""

    def __init__(self, env, index, cases, debug):
        self.env = env
        self.tag = os.path.join(env.logs, "elevation-%02d" % index)
        self.acks = os.path.join(env.wine.dir, "acks-%02d" % index)
        sc.clear(self.acks)
        os.makedirs(self.acks, exist_ok=True)
        env.wine.give(self.acks)
        self.cases = cases
        self.debug = debug
        self.drivers = {}

    def out(self, run):
        return "%s.%s.out" % (self.tag, run)

    def trace(self, run):
        return "%s.%s.trace" % (self.tag, run)

    def start(self, run, ack=False):
        extra = ["--ack-dir", windows_path(self.acks)] if ack else []
        case = self.cases[run]
        self.drivers[run] = user_popen(
            self.env, [self.env.driver] + sc.driver_arguments(case, driver_options(case, extra)),
            self.out(run), self.trace(run), debug=self.debug)

    def records(self, run):
        return records_of(self.out(run))

    def boxes(self, run):
        return [r for r in self.records(run) if "box" in r]

    def let_go(self, box):
        open(os.path.join(self.acks, "ack%d" % box), "wb").close()

    def finish(self):
        """Each driver ended (ended if it hangs); problems."""
        problems = []
        for run, process in self.drivers.items():
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.env.wine.restart()
                process.wait()
                problems.append("run %s: the driver hung" % run)
        return problems

    def first_pid(self, run):
        found = [r["process"] for r in self.records(run) if "process" in r]
        return found[0] if found else None

    def waiting(self, run):
        """Whether run's first installer process is in its wait without
        limit (for the one-run mutex) by its trace."""
        pid = self.first_pid(run)
        if pid is None or not os.path.exists(self.trace(run)):
            return False
        try:
            lines = relaytrace.of_process(relaytrace.read(self.trace(run)), pid)
        except ValueError:
            return False
        program = self.cases[run].program.lower()
        load = relaytrace.first(lines, lambda l: l.kind == "load" and
                                l.path.lower() == program)
        if load is None:
            return False
        size = self.env.installer.image_size
        return any(l.is_call("WaitForSingleObject", KERNEL) and
                   l.args[1].number == INFINITE and
                   load.base <= l.caller < load.base + size for l in lines)

    def check_run(self, run, pids_wanted):
        """A run's boxes, exit code, processes and trace: its boxes from its
        last process."""
        case = self.cases[run]
        records = self.records(run)
        problems = ["driver: " + r["error"] for r in records if "error" in r]
        boxes = [r for r in records if "box" in r]
        problems += us.boxes_and_exit(case, boxes, [r["exit"] for r in records if "exit" in r])
        pids = [r["process"] for r in records if "process" in r]
        if len(pids) != pids_wanted:
            problems.append("%d processes, wanted %d: %r" % (len(pids), pids_wanted, pids))
        elif any(b["owner"] != pids[-1] for b in boxes):
            problems.append("boxes not all from process %d" % pids[-1])
        if pids and not problems:
            try:
                problems += check_trace(self.env, case, self.trace(run), pids)
            except (ValueError, IndexError) as e:
                problems.append("relay trace: %s" % e)
        return ["run %s: %s" % (run, p) for p in problems]


class SwapCheck:
    """While run A's box is open (A holds the one-run mutex), run B starts
    with the limited token from another pack and waits: its executable,
    held by B, can be neither renamed nor written (swap.exe, with the user's
    rights, 32 for both). Where the rename went through, swap.exe puts
    holder.exe in its place, which shows no box. Once A ends, B's second
    run is the installer itself: its boxes, its exit code, the files
    placed from B's pack."""

    name = ("raised rights: the swap: B's executable cannot be renamed (32) while B "
            "waits, B's second run is the installer")

    def check(self, env, index, notes):
        a = ElevationCase("A", 0, [info(LNG_OK)], args="readme.txt",
                          pack=new("readme.txt"), prog=old("readme.txt", LANGUAGE_FILE),
                          elsewhere={**B_FILES, PACK_B + "\\langinst.exe": env.installer.image},
                          modes=LOCKED)
        b = ElevationCase("B", 0, [info(LNG_OK)], args="readme.txt", pack_dir=PACK_B,
                          lands=["readme.txt", LANGUAGE_FILE])
        prepare(env, a)
        before = sc.snapshot(env)
        want_tree = us.expected_tree(env, b, before)
        impostor = windows_path(test_program(env, "holder.exe"))
        swap = test_program(env, "swap.exe")
        runs = Together(env, index, {"A": a, "B": b}, DEBUG)
        problems = []
        try:
            runs.start("A", ack=True)
            if not wait_until(lambda: runs.boxes("A"), 20):
                return ["set-up: run A showed no box"] + runs.finish()
            runs.start("B")
            if not wait_until(lambda: runs.waiting("B"), 20):
                runs.let_go(1)
                return ["set-up: run B never waited for the one-run mutex"] + runs.finish()
            with open(runs.tag + ".swap.out", "wb") as out:
                env.wine.wine([swap, "--replacement", impostor, b.program], stdout=out,
                              stderr=subprocess.DEVNULL, env={"WINEDEBUG": "-all"},
                              timeout=60)
            swapped = {k: v for r in records_of(runs.tag + ".swap.out") for k, v in r.items()}
            if runs.boxes("B"):
                problems.append("run B showed a box while A ran")
        finally:
            runs.let_go(1)
            problems += runs.finish()
        if swapped.get("rename") != ERROR_SHARING_VIOLATION or \
                swapped.get("write") != ERROR_SHARING_VIOLATION:
            problems.append("swap.exe while B waited: wanted the rename and the write "
                            "refused with 32, got %r" % swapped)
        problems += runs.check_run("A", 2) + runs.check_run("B", 2)
        after = sc.snapshot(env)
        problems += sc.tree_diff(want_tree, after)
        notes.append("      swap.exe while B waited: %r" % swapped)
        if problems:
            problems.append("logs: %s.*" % runs.tag)
        return problems


class ForegroundCheck:
    """Run A's box is open; front.exe puts a window of its own in front; run
    B, started then, must wait for A and, as it begins to wait, bring A's
    box back to the foreground (front.exe sees it: GetForegroundWindow).
    Then A ends, and only then B places the files and shows its box. Under
    Wine every process may take the foreground; on Windows only one the
    foreground lock allows (a run started by the user's click may), which
    only a real Windows shows."""

    name = ("raised rights: a second run while the first's box is open: the box "
            "back in front, then both runs in order")

    def check(self, env, index, notes):
        case = ElevationCase("front", 0, [info(LNG_OK)], token="full", relaunch=False,
                             prog=old(LANGUAGE_FILE), lands=[LANGUAGE_FILE])
        prepare(env, case)
        before = sc.snapshot(env)
        want_tree = us.expected_tree(env, case, before)
        front = test_program(env, "front.exe")
        runs = Together(env, index, {"A": case, "B": case}, "+timestamp," + DEBUG)
        stop = os.path.join(runs.acks, "stop-front")
        front_out = runs.tag + ".front.out"
        problems = []
        front_process = None
        box = None
        try:
            runs.start("A", ack=True)
            boxes = wait_until(lambda: runs.boxes("A"), 20)
            if not boxes:
                return ["set-up: run A showed no box"] + runs.finish()
            box = boxes[0]["hwnd"]
            front_process = user_popen(env, [front, "--timeout", "60", windows_path(stop)],
                                       front_out, front_out + ".err")
            raised = wait_until(lambda: [r for r in records_of(front_out) if "front" in r], 20)
            if not raised or raised[0]["foreground"] != raised[0]["front"]:
                runs.let_go(1)
                return ["set-up: front.exe's window not in front: %r" % raised] + runs.finish()
            runs.start("B")
            back = wait_until(lambda: [r for r in records_of(front_out)
                                       if r.get("foreground") == box and "front" not in r], 10)
            if not back:
                problems.append("A's box %d never came back to the foreground: %r"
                                % (box, records_of(front_out)))
            if not wait_until(lambda: runs.waiting("B"), 10):
                problems.append("run B never waited for the one-run mutex")
            if runs.boxes("B"):
                problems.append("run B showed a box while A ran")
        finally:
            runs.let_go(1)
            problems += runs.finish()
            open(stop, "wb").close()
            if front_process is not None:
                try:
                    front_process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    problems.append("front.exe did not stop")
        problems += runs.check_run("A", 1) + runs.check_run("B", 1)
        if not problems:
            problems += self.check_order(env, runs, box)
        problems += sc.tree_diff(want_tree, sc.snapshot(env))
        notes += ["      front.exe: %r" % r for r in records_of(front_out)]
        if problems:
            problems.append("logs: %s.*" % runs.tag)
        return problems

    @staticmethod
    def check_order(env, runs, box):
        """From the traces (one clock, +timestamp): B polled the mutex, found
        A's box by class and caption, raised it, then waited without limit;
        A's process was gone before B's first box."""
        problems = []
        size = env.installer.image_size
        a_lines = relaytrace.of_process(relaytrace.read(runs.trace("A")), runs.first_pid("A"))
        b_all = relaytrace.read(runs.trace("B"))
        pid = runs.first_pid("B")
        b_lines = relaytrace.of_process(b_all, pid)
        load = relaytrace.first(b_lines, lambda l: l.kind == "load" and
                                l.path.lower() == runs.cases["B"].program.lower())
        calls = own_calls(b_all, pid, load.base, size)
        mutex = [c for c in calls if c.call.is_call("CreateMutexA", KERNEL)]
        handle = mutex[0].ret.retval if mutex and mutex[0].ret else None
        steps = []
        for c in calls:
            if c.call.is_call("WaitForSingleObject", KERNEL) and \
                    c.call.args[0].number == handle:
                steps.append(("wait", c.call.args[1].number,
                              c.ret.retval if c.ret else None))
            elif c.call.is_call("FindWindowA", USER):
                steps.append(("find", c.call.string(0), c.call.string(1),
                              c.ret.retval if c.ret else None))
            elif c.call.is_call("SetForegroundWindow", USER):
                steps.append(("raise", c.call.args[0].number))
        want = [("wait", 0, WAIT_TIMEOUT), ("find", b"#32770", CAPTION.encode(), box),
                ("raise", box), ("wait", INFINITE, 0)]
        if steps[:4] != want:
            problems.append("run B's wait: wanted %r, got %r" % (want, steps))
        shown = [c for c in calls if c.call.is_call("MessageBoxA", USER)]
        if not a_lines or not shown or a_lines[-1].time is None or \
                shown[0].call.time is None or a_lines[-1].time >= shown[0].call.time:
            problems.append("run B's box did not come after run A had ended")
        return problems


CASES += [SwapCheck(), ForegroundCheck()]


# --- what the user does beside the runs ------------------------------------

def start_user_holders(env, case, index):
    """holder.exe, as the user, on each of the case's holds: (holders,
    problems), each holding its file once this returns."""
    holders = []
    for k, hold in enumerate(case.holds):
        stop = os.path.join(env.wine.dir, "stop-%02d.%d" % (index, k))
        if os.path.exists(stop):
            os.remove(stop)
        out = os.path.join(env.logs, "elevation-%02d.hold%d.out" % (index, k))
        process = user_popen(env, [test_program(env, "holder.exe")] + hold.arguments() +
                             ["--timeout", "60", hold.path, windows_path(stop)], out,
                             out + ".err")
        holders.append((process, out, stop))
        held = wait_until(lambda: [r for r in records_of(out) if "held" in r or "error" in r]
                          or process.poll() is not None, 20)
        if held is not True and not (held and "held" in held[0]):
            return holders, ["holder of %s: %r" % (hold.path, records_of(out))]
    return holders, []


def stop_user_holders(holders):
    problems = []
    for process, out, stop in holders:
        open(stop, "wb").close()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if not any("released" in r for r in records_of(out)):
            problems.append("holder: %r" % records_of(out))
        os.remove(stop)
    return problems


def run_held(env, case, index):
    """run_driver with the case's files held by holder.exe of the user's."""
    if not case.holds:
        return run_driver(env, case, index)
    holders, problems = start_user_holders(env, case, index)
    records, trace_path = None, None
    try:
        if not problems:
            records, trace_path, problems = run_driver(env, case, index)
    finally:
        problems += stop_user_holders(holders)
    return records, trace_path, problems


CASES += [
    # The name's last part not there yet: the folder it would be made in is
    # what leads outside (a folder the user may write, where the copy would
    # go through), and is judged.
    ElevationCase("limited token, folder 555, link\\new.dll where link leads outside and "
                  "new.dll is not there: refused by the second run, nothing made outside, "
                  "exit 3", 3, [error(file_failed("link\\new.dll")), info(LNG_OK)],
                  args="link\\new.dll", pack=new("link\\new.dll"), prog=old(LANGUAGE_FILE),
                  elsewhere={OUTSIDE + "\\keep.txt": b"a file of the user's outside\r\n"},
                  links={PROG + "\\link": OUTSIDE}, modes=LOCKED, lands=[LANGUAGE_FILE]),
    # Windows finds names without regard to case, and so must the second
    # run's check of the pack's file.
    ElevationCase("limited token, folder 555, readme.txt given for the pack's README.TXT: "
                  "placed by the second run, exit 0", 0, [info(LNG_OK)], args="readme.txt",
                  pack={"README.TXT": b"the pack's README.TXT\r\n"},
                  prog=old("readme.txt", LANGUAGE_FILE), modes=LOCKED,
                  lands=["readme.txt", LANGUAGE_FILE]),
] + [
    # A running Quillfen holds its language file: no rights lift a sharing
    # violation, so a folder the user may write asks for none; the one run
    # places what it can.
    ElevationCase("limited token, folder 755, QUILLFEN.LNG held by a running Quillfen "
                  "sharing %s: no second run, %s" % (
                      "read" if share == "r" else "read and write", outcome), code, boxes,
                  relaunch=False, prog=old(LANGUAGE_FILE),
                  holds=[sc.Hold(PROG + "\\" + LANGUAGE_FILE, share=share)], lands=lands)
    for share, outcome, code, boxes, lands in (
        ("r", "the old file kept, exit 4", 4, [error(LNG_FAILED)], []),
        ("rw", "written in place, exit 0", 0, [info(LNG_OK)], [LANGUAGE_FILE]))
]


class RewriteCheck:
    """The first run has probed Quillfen's folder (555) and made the
    outcome's channel; rewrite.exe, a program of the user's, sees the
    channel's name in the session's named objects and points "EXE Path" at
    another folder of the user's (755, with its own quillfen.exe), as a rule
    before the second run reads it. The other folder must stay as it was,
    and the boxes be true: nothing placed, each file's box, exit 4, passed
    on; or, where the second run read "EXE Path" first, the probed folder's
    files placed, exit 0."""

    name = ("raised rights: \"EXE Path\" pointed at another folder between the probe and "
            "the second run: that folder unchanged, nothing placed, exit 4")

    def check(self, env, index, notes):
        other = "C:\\Programs\\Other"
        case = ElevationCase("rewrite", 4, [error(file_failed("readme.txt")), error(LNG_FAILED)],
                             args="readme.txt", pack=new("readme.txt"),
                             prog=old("readme.txt", LANGUAGE_FILE),
                             elsewhere={other + "\\quillfen.exe": sc.EXE,
                                        other + "\\readme.txt": b"the other readme.txt\r\n",
                                        other + "\\" + LANGUAGE_FILE: b"the other's LNG\r\n"},
                             modes=LOCKED)
        prepare(env, case)
        before = sc.snapshot(env)
        tag = os.path.join(env.logs, "elevation-%02d" % index)
        out = tag + ".rewrite.out"
        rewrite = user_popen(env, [test_program(env, "rewrite.exe"), "--timeout", "60",
                                   OUTCOME_CHANNEL.split("\\", 1)[1], sc.SUBKEY.decode(),
                                   "EXE Path", other + "\\quillfen.exe"], out, out + ".err")
        # The registry is the case's no more.
        env.last_registry = None
        problems = []
        try:
            if not wait_until(lambda: [r for r in records_of(out) if "watching" in r], 20):
                return ["set-up: rewrite.exe does not list the named objects: %r"
                        % records_of(out)]
            records, _, problems = run_driver(env, case, index)
        finally:
            if rewrite.poll() is None:
                rewrite.kill()
            rewrite.wait()
        if records is None:
            return problems
        done = {k: v for r in records_of(out) for k, v in r.items()}
        if done.get("set") != 0:
            problems.append("rewrite.exe did not change \"EXE Path\": %r" % records_of(out))
        boxes = [r for r in records if "box" in r]
        exits = [r["exit"] for r in records if "exit" in r]
        problems += ["driver: " + r["error"] for r in records if "error" in r]
        pids = [r["process"] for r in records if "process" in r]
        if len(pids) != 2:
            problems.append("processes %r: wanted the first run and the second" % pids)
        after = sc.snapshot(env)
        refused = us.boxes_and_exit(case, boxes, exits) + sc.tree_diff(before, after)
        first = ElevationCase("read first", 0, [info(LNG_OK)], args="readme.txt",
                              lands=["readme.txt", LANGUAGE_FILE])
        placed = us.boxes_and_exit(first, boxes, exits) + \
            sc.tree_diff(us.expected_tree(env, first, before), after)
        if refused and placed:
            problems += refused
        notes.append("      rewrite.exe: %r; %s" % (records_of(out), "nothing placed"
                     if not refused else "the probed folder placed (the second run read "
                     "\"EXE Path\" first)" if not placed else "neither outcome"))
        if problems:
            problems.append("logs: %s.*" % tag)
        return problems


CASES += [RewriteCheck()]


def main(argv):
    options = us.parse(argv)
    if options is None:
        print(__doc__)
        return 2
    only, verbose, any_match = options
    cases = [(i, c) for i, c in enumerate(CASES, 1) if not only or only in c.name]
    if any_match:
        return 0 if cases else 1
    # Left by an earlier run in this prefix, it would count as the prefix's own.
    ours = os.path.join(os.environ["QLI_USER_PREFIX"], "drive_c", PROG.split("\\")[1])
    if os.path.isdir(ours):
        sc.clear(ours)
        os.rmdir(ours)
    env = ElevEnv()
    env.wine.reg_apply('[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"RelayInclude"="%s"\n'
                       % RELAY)
    return us.run_cases(env, cases, check, verbose)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
