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

Checked from the driver: the boxes, byte for byte, and the process of each;
the installer's processes with their parents and exit codes; every file on
D: and C: (the landed ones with the pack's bytes, the rest untouched, no
temporary or probe left). From Wine's trace (+pid,+relay,+loaddll): how many
processes loaded the installer (one that starts and ends between two looks
of the driver counts too); the first's probe of the folder and its start of
the second after CoInitializeEx; the second's silence (no probe, no one-run
mutex, no start); shell32 and ole32 loaded by LoadLibraryExA with
LOAD_LIBRARY_SEARCH_SYSTEM32 or a full System32 path, and, if at all, from
System32 only. (The binary checks run as root, for whom no folder refuses a
file under Wine, so this check of the traced relaunch is made here.)

Run by run.sh after user_scenarios.py, with its variables (QLI_USER,
QLI_USER_DIR, QLI_USER_HOME, QLI_USER_PREFIX and scenarios.py's).

Usage: elevation_scenarios.py [-k SUBSTRING] [-v]
       elevation_scenarios.py --any [-k SUBSTRING]   exit 0 if a case matches
"""

import os
import subprocess
import sys

import relaytrace
import scenarios as sc
import user_scenarios as us
from scenarios import LANGUAGE_FILE, LNG_FAILED, LNG_OK, error, file_failed, info

PROG = "C:\\Programs\\Quillfen"
PACK = "D:\\Packs\\Pack"
LOCKED = {PROG: 0o555}
PROBE = PROG + "\\QUILLFEN.LNG~probe"
KERNEL = {"kernel32", "kernelbase"}
SYSTEM32 = "c:\\windows\\system32\\"
SHELL_DLLS = ("shell32.dll", "ole32.dll")
LOAD_LIBRARY = {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
GENERIC_WRITE = 0x40000000
CREATE_NEW = 1
FILE_FLAG_DELETE_ON_CLOSE = 0x04000000
COINIT_APARTMENTTHREADED_NO_OLE1DDE = 0x6
TOKEN_ELEVATION_TYPE = 18
# The calls the checks read, for the user's prefix.
RELAY = ";".join(
    ["user32.MessageBoxA", "shell32.ShellExecuteExA", "ole32.CoInitializeEx",
     "combase.CoInitializeEx", "advapi32.GetTokenInformation",
     "kernelbase.GetTokenInformation"] +
    ["%s.%s" % (m, f) for f in sorted(LOAD_LIBRARY | {
        "CreateFileA", "GetFileAttributesA", "CreateMutexA", "OpenMutexA"})
     for m in ("kernel32", "kernelbase")])
DEBUG = "+pid,+relay,+loaddll"


def old(*names):
    """The program folder's copies: each its own bytes, so that a file
    placed under another's name shows."""
    return {n: b"the old " + n.encode("utf-8") + b"\r\n" for n in names}


def new(*names):
    return {n: b"the pack's " + n.encode("utf-8") + b"\r\n" for n in names}


class ElevationCase(us.UserCase):
    """A UserCase started with token "limited" or "full"; relaunch: whether a
    second run must do the work; elsewhere: Windows path -> bytes of files
    outside the two folders (the user's, laid after them)."""

    def __init__(self, name, exit_code, boxes, token="limited", relaunch=True,
                 elsewhere=None, **kwargs):
        kwargs.setdefault("prog_dir", PROG)
        kwargs.setdefault("pack_dir", PACK)
        super().__init__(name, exit_code, boxes, **kwargs)
        self.name = "raised rights: " + name
        self.token = token
        self.relaunch = relaunch
        self.elsewhere = dict(elsewhere or {})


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
]


def prepare(env, case):
    us.prepare(env, case)
    for path, data in case.elsewhere.items():
        unix = env.unix(path)
        os.makedirs(os.path.dirname(unix), exist_ok=True)
        with open(unix, "wb") as f:
            f.write(data)
    # Ownership only: the modes of us.prepare stay.
    for root in env.roots():
        env.wine.give(root)


def run_driver(env, case, index):
    """(records, trace path, problems); records None where the driver hung."""
    tag = os.path.join(env.logs, "elevation-%02d" % index)
    options = ["--tree", "--max-processes", "2"]
    if case.token == "limited":
        options.append("--limited")
    command = [env.driver] + sc.driver_arguments(case, options)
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

    probe = PROBE.encode("utf-8")
    probes = [c for c in named(first, "CreateFileA", KERNEL) if c.call.string(0) == probe]
    looked = [c for c in named(first, "GetFileAttributesA", KERNEL)
              if c.call.string(0) == probe]
    if case.token == "limited":
        args = [a.number for a in probes[0].call.args] if len(probes) == 1 else []
        if len(args) != 7 or args[1:5] != [GENERIC_WRITE, 0, 0, CREATE_NEW] or \
                not args[5] & FILE_FLAG_DELETE_ON_CLOSE:
            problems.append("trace: the first run's probe: wanted one CreateFileA(%r, "
                            "GENERIC_WRITE, 0, NULL, CREATE_NEW, DELETE_ON_CLOSE), got %r"
                            % (PROBE, [c.call.raw for c in probes]))
        elif not looked or looked[0].call.index > probes[0].call.index:
            problems.append("trace: no look for a leftover probe before the probe")
    elif probes:
        problems.append("trace: the full token's run probed the folder")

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
        for what, found in (
                ("a probe", [c for c in named(second, "CreateFileA", KERNEL)
                             if c.call.string(0) == probe]),
                ("the one-run mutex", named(second, {"CreateMutexA", "OpenMutexA"}, KERNEL)),
                ("a token query", [c for c in named(second, "GetTokenInformation")
                                   if c.call.args[1].number == TOKEN_ELEVATION_TYPE]),
                ("a start", named(second, "ShellExecuteExA")),
                ("shell32 or ole32", [c for c in shell_loads if c.call.pid == pids[1]])):
            if found:
                problems.append("trace: the second run asked for %s: %s"
                                % (what, found[0].call.raw))
        boxes_of_first = named(first, "MessageBoxA", {"user32"})
        if boxes_of_first:
            problems.append("trace: the first run showed a box: %s" % boxes_of_first[0].call.raw)
    else:
        if starts or shell_loads:
            problems.append("trace: no second run wanted, got %r"
                            % [c.call.raw for c in starts + shell_loads])
    return problems


def check(env, case, index, notes):
    prepare(env, case)
    before = sc.snapshot(env)
    want_tree = us.expected_tree(env, case, before)
    records, trace_path, problems = run_driver(env, case, index)
    if records is None:
        return problems
    errors = ["driver: " + r["error"] for r in records if "error" in r]
    if errors:
        # A run the driver ended may leave a process it did not see.
        env.wine.restart()
    problems += errors
    boxes = [r for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]
    processes = [r for r in records if "process" in r]
    ended = {r["ended"]: r["code"] for r in records if "ended" in r}
    order = [r["ended"] for r in records if "ended" in r]

    problems += us.boxes_and_exit(case, boxes, exits)

    pids = [p["process"] for p in processes]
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
            if ended.get(pids[1]) != case.exit_code:
                problems.append("the second run exited with %r, wanted %d"
                                % (ended.get(pids[1]), case.exit_code))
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
    for p in processes:
        notes.append("      process %d, parent %d, at %d ms, exit %r"
                     % (p["process"], p["parent"], p["ms"], ended.get(p["process"])))
    for b in boxes:
        notes.append("      box %d at %d ms from %d: %r"
                     % (b["box"], b["ms"], b["owner"], b["caption"]))
    if problems:
        problems.append("logs: %s/elevation-%02d.out, .trace" % (env.logs, index))
    return problems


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
    env = us.UserEnv()
    env.wine.reg_apply('[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"RelayInclude"="%s"\n'
                       % RELAY)
    return us.run_cases(env, cases, check, verbose)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
