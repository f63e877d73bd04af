#!/usr/bin/python3
"""End-to-end cases of langinst.exe run by an ordinary Unix user.

Run as root, Wine writes anywhere; run as an ordinary user it meets the Unix
rights: a folder of mode 555 refuses new files (error 5), a file of mode 444
shows as read-only, a file the user may not read cannot be opened, and
DeleteFileA in a folder the user may not write returns TRUE and leaves the
file. These cases lay out such folders and files and check the boxes, the
exit code, every file on D: and in C:\\Quillfen with its read-only bit, and
that no temporary is left beside them. They take the relay trace of no run.

Run by run.sh after scenarios.py, with scenarios.py's variables (QLI_DRIVER,
QLI_INSTALLER, QLI_SCRATCH, QLI_E2E_DIR, DISPLAY, the locale) and those of
wine-env.sh's qli_user and qli_user_env:
  QLI_USER          the user the installer runs as
  QLI_USER_DIR      its folder: HOME, prefix, and here its D: and the driver
  QLI_USER_HOME, QLI_USER_PREFIX

Usage: user_scenarios.py [-k SUBSTRING] [-v] [--part K/N]
       user_scenarios.py --any [-k SUBSTRING]   exit 0 if a case matches
--part K/N runs the Kth (from 0) of N shares of the cases, for N runs side
by side, each in a prefix of its own.
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import time

import scenarios as sc
from scenarios import LANGUAGE_FILE, LNG_FAILED, LNG_OK, OLD_LNG, error, file_failed, info


class UserWine:
    """Commands as the ordinary user of wine-env.sh's qli_user and qli_user_env
    (QLI_USER, QLI_USER_DIR, QLI_USER_HOME, QLI_USER_PREFIX in the environment),
    through its qli_user_run: the user's rights, HOME (also the working folder)
    and prefix, the caller's DISPLAY, locale, WINEDEBUG and WINEDLLOVERRIDES.
    Files it is to read must be where the user may reach them: give() hands
    what root laid out over to it."""

    def __init__(self):
        self.user = os.environ["QLI_USER"]
        self.dir = os.environ["QLI_USER_DIR"]
        self.home = os.environ["QLI_USER_HOME"]
        self.prefix = os.environ["QLI_USER_PREFIX"]
        self.drive_c = os.path.join(self.prefix, "drive_c")
        entry = pwd.getpwnam(self.user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        # Root's shell sources the checkout's; the user's shells qli_user_env's
        # copy, which it may read wherever the checkout is.
        self.root_env_sh = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "wine-env.sh")
        self.user_env_sh = os.path.join(self.dir, "wine-env.sh")

    def command(self, args):
        return ["bash", "-c", 'source "$0" && qli_user_run "$@"',
                self.root_env_sh] + list(args)

    def run(self, args, env=None, **kwargs):
        """subprocess.run of args as the user; env adds to os.environ."""
        run_env = dict(os.environ)
        run_env.update(env or {})
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.command(args), env=run_env, **kwargs)

    def wine(self, args, **kwargs):
        return self.run(["wine"] + list(args), **kwargs)

    def restart(self):
        """End every process of the prefix and start its server again."""
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
                 "timeout": sc.DRIVER_WAIT_SECONDS}
        self.run(["wineserver", "-k"], **quiet)
        self.run(["wineserver", "-w"], **quiet)
        self.run(["wineserver", "-p"], **quiet)

    def reg_apply(self, body_text):
        """Import a .reg body into the user's prefix (wine-env.sh's qli_reg_apply)."""
        body = os.path.join(self.dir, "case.reg")
        with open(body, "w") as f:
            f.write(body_text)
        self.give(body)
        try:
            self.run(["/bin/bash", "-c", 'source "$1" && qli_reg_apply "$2"', "_",
                      self.user_env_sh, body], check=True, timeout=sc.DRIVER_WAIT_SECONDS,
                     stdout=subprocess.DEVNULL)
        finally:
            os.remove(body)

    def give(self, path):
        """Make path, and everything under it, the user's."""
        os.lchown(path, self.uid, self.gid)
        for base, dirs, files in os.walk(path):
            for n in dirs + files:
                os.lchown(os.path.join(base, n), self.uid, self.gid)


class UserCase(sc.Case):
    """A Case of scenarios.py (only what the registry, the two folders, the
    arguments, the boxes, the exit code and the landed files need) run by the
    user. modes: Windows path -> Unix mode, set once everything is laid out
    (folders after the files in them); root_owned: Windows paths left root's.
    A landed file holds the pack's content and is not read-only."""

    def __init__(self, name, exit_code, boxes, modes=None, root_owned=(), **kwargs):
        super().__init__("as a user: " + name, exit_code, boxes, **kwargs)
        self.modes = dict(modes or {})
        self.root_owned = list(root_owned)


PROG = "C:\\Quillfen"
PACK = "D:\\Pack"
LOCKED = {PROG: 0o555}
OLD_README = b"the read me of the version before\r\n"
NEW_README = b"the pack's read me\r\n"
HALF_COPY = b"; Quillfen interface texts, te"

CASES = [
    # A folder that refuses new files and a file in it the user may write:
    # the safe way is refused, the file is copied over in place. (Wine's
    # CopyFileA over an existing file does not pass the source's read-only
    # bit on, so the second row shows a read-only pack installing in place,
    # not the bit being cleared afterwards.)
    UserCase("program folder 555, its QUILLFEN.LNG 644: replaced in place", 0,
             [info(LNG_OK)], prog={LANGUAGE_FILE: OLD_LNG}, modes=LOCKED,
             lands=[LANGUAGE_FILE]),
    UserCase("program folder 555, the pack's QUILLFEN.LNG 444: in place, "
             "the installed file not read-only", 0, [info(LNG_OK)],
             prog={LANGUAGE_FILE: OLD_LNG},
             modes={PACK + "\\" + LANGUAGE_FILE: 0o444, PROG: 0o555},
             lands=[LANGUAGE_FILE]),
    # In place needs a file to write over: a new one cannot be made there.
    UserCase("program folder 555: a named file it lacks fails, exit 3", 3,
             [error(file_failed("readme.txt")), info(LNG_OK)], args="readme.txt",
             pack={"readme.txt": NEW_README}, prog={LANGUAGE_FILE: OLD_LNG},
             modes=LOCKED, lands=[LANGUAGE_FILE]),
    UserCase("program folder 555 and QUILLFEN.LNG 444: exit 4, nothing changed", 4,
             [error(LNG_FAILED)], prog={LANGUAGE_FILE: OLD_LNG},
             modes={PROG + "\\" + LANGUAGE_FILE: 0o444, PROG: 0o555}),
] + [
    # In place, a hidden or system destination is refused before anything is
    # written, as Windows' CopyFile refuses it (Wine's would write over it).
    UserCase("program folder 555, a %s QUILLFEN.LNG 644: refused in place, "
             "exit 4, the old file untouched" % label, 4, [error(LNG_FAILED)],
             prog={LANGUAGE_FILE: OLD_LNG}, modes=LOCKED,
             hidden={PROG + "\\" + LANGUAGE_FILE: bits})
    for label, bits in (("hidden", sc.FILE_ATTRIBUTE_HIDDEN),
                        ("system", sc.FILE_ATTRIBUTE_SYSTEM))
] + [
    # DeleteFileA says TRUE and the file stays: the leftover is still there,
    # so the file fails, and neither it nor the old file is written.
    UserCase("a leftover QUILLFEN.LNG~new the 555 folder keeps: exit 4, "
             "both files untouched", 4, [error(LNG_FAILED)],
             prog={LANGUAGE_FILE: OLD_LNG, LANGUAGE_FILE + "~new": HALF_COPY},
             modes=LOCKED),
] + [
    # A pack file the user may not read: the copy is refused with error 5,
    # as a folder refusing new files is, and the in-place copy must not touch
    # the destination either.
    UserCase("a named pack file %s: fails, its destination untouched, exit 3" % how, 3,
             [error(file_failed("readme.txt")), info(LNG_OK)], args="readme.txt",
             pack={"readme.txt": NEW_README}, prog={"readme.txt": OLD_README},
             modes={PACK + "\\readme.txt": mode}, root_owned=owned,
             lands=[LANGUAGE_FILE])
    for how, mode, owned in [("of mode 000", 0o000, ()),
                             ("of root's, mode 600", 0o600, [PACK + "\\readme.txt"])]
]


class UserEnv:
    """The user's prefix with its D: in QLI_USER_DIR/d; what scenarios.py's
    lay_tree, snapshot and Program need."""

    def __init__(self):
        self.wine = UserWine()
        self.scratch = os.environ["QLI_SCRATCH"]
        self.logs = os.path.join(self.scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.drive_c = self.wine.drive_c
        self.drive_d = os.path.join(self.wine.dir, "d")
        self.drive_e = None
        os.makedirs(self.drive_d, exist_ok=True)
        self.wine.give(self.drive_d)
        link = os.path.join(self.wine.prefix, "dosdevices", "d:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.drive_d, link)
        os.lchown(link, self.wine.uid, self.wine.gid)
        # The build may lie where the user cannot go: a copy of the driver.
        self.driver = os.path.join(self.wine.dir, "driver.exe")
        shutil.copyfile(os.environ["QLI_DRIVER"], self.driver)
        self.wine.give(self.driver)
        self.c_template = set(os.listdir(self.drive_c))
        self.installer = sc.Program(os.environ["QLI_INSTALLER"])
        self.last_registry = None

    def program(self, kind):
        return self.installer

    unix = sc.Env.unix
    roots = sc.Env.roots


def prepare(env, case):
    for root in env.roots():
        sc.clear(root)
        if root != env.drive_d:
            os.rmdir(root)
    pack = dict(case.pack)
    pack[case.installer_name] = env.installer.image
    os.makedirs(env.unix(case.prog_dir))
    sc.lay_tree(env, case.pack_dir, pack)
    sc.lay_tree(env, case.prog_dir, case.prog)
    for root in env.roots():
        env.wine.give(root)
    for path in case.root_owned:
        os.chown(env.unix(path), 0, 0)
    for path, bits in case.hidden.items():
        # Read back: a case whose file did not take the bits proves nothing.
        os.setxattr(env.unix(path), sc.DOS_ATTRIBUTES_XATTR, b"0x%x" % bits)
        if sc.dos_attributes(env.unix(path)) != bits:
            raise RuntimeError("%s did not take the attributes %#x" % (path, bits))
    # The deepest first, so that a folder's mode follows its files'.
    for path in sorted(case.modes, key=lambda p: -p.count("\\")):
        os.chmod(env.unix(path), case.modes[path])
    body = sc.reg_body(case)
    if body != env.last_registry:
        env.last_registry = None
        env.wine.reg_apply(body)
        env.last_registry = body


def expected_tree(env, case, before):
    after = dict(before)
    for name in case.lands:
        source = before[env.unix(sc.win_join(case.pack_dir, name))]
        after[env.unix(sc.win_join(case.prog_dir, name))] = (source[0], False)
    return after


def run_driver(env, case, index):
    out_path = os.path.join(env.logs, "user-%02d.out" % index)
    err_path = os.path.join(env.logs, "user-%02d.err" % index)
    line = case.command_line().encode(case.codepage).hex()
    # Files, not pipes: Wine's helper processes inherit them and keep a pipe open.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            env.wine.wine([env.driver, "--hex", "--dismiss", case.dismiss,
                           "--timeout", str(sc.GUARD_SECONDS), line, case.workdir],
                          stdout=out, stderr=err, timeout=sc.DRIVER_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            env.wine.restart()
            return None, ["the driver itself hung: wine ended after %d s"
                          % sc.DRIVER_WAIT_SECONDS]
    records, problems = [], []
    with open(out_path, "rb") as f:
        for text in f.read().decode("latin-1").splitlines():
            if text.strip().startswith("{"):
                try:
                    records.append(json.loads(text))
                except ValueError:
                    problems.append("unparseable driver line %r" % text)
    return records, problems


def check(env, case, index, notes):
    prepare(env, case)
    before = sc.snapshot(env)
    want_tree = expected_tree(env, case, before)
    records, problems = run_driver(env, case, index)
    if records is None:
        return problems
    problems += ["driver: " + r["error"] for r in records if "error" in r]
    boxes = [r for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]

    problems += boxes_and_exit(case, boxes, exits)

    after = sc.snapshot(env)
    problems += ["%s: stray temporary" % path for path in sorted(after)
                 if path.endswith(sc.TEMPORARY_SUFFIX) and path not in want_tree]
    problems += sc.tree_diff(want_tree, after)
    for path, bits in case.hidden.items():
        got = sc.dos_attributes(env.unix(path))
        if got != bits:
            problems.append("%s: hidden and system bits %#x, wanted %#x" % (path, got, bits))
    for b in boxes:
        notes.append("      box %d at %d ms: %r" % (b["box"], b["ms"], b["caption"]))
    if problems:
        problems.append("logs: %s/user-%02d.out, .err" % (env.logs, index))
    return problems


def boxes_and_exit(case, boxes, exits):
    """What differs in the boxes, byte for byte as the driver read them, and
    in the exit code."""
    problems = []
    seen = [(sc.seen_bytes(case, b["caption"]), sc.seen_bytes(case, b["text"]))
            for b in boxes]
    want = [(sc.box_bytes(case, sc.CAPTION), sc.box_bytes(case, text))
            for _, text in case.boxes]
    if seen != want:
        problems.append("boxes: wanted %r,\n       got %r" % (want, seen))
    if exits != [case.exit_code]:
        problems.append("exit code: wanted %d, got %r" % (case.exit_code, exits))
    return problems


def parse(argv):
    """(only, verbose, any_match, part) from the arguments; None if they are
    wrong. part: a test of a case's index, for --part."""
    only, verbose, any_match = None, False, False
    part = lambda index: True
    i = 0
    while i < len(argv):
        if argv[i] == "-k" and i + 1 < len(argv):
            only = argv[i + 1]
            i += 2
        elif argv[i] == "--part" and i + 1 < len(argv):
            k, _, n = argv[i + 1].partition("/")
            if not (k.isdigit() and n.isdigit() and int(k) < int(n)):
                return None
            part = lambda index, k=int(k), n=int(n): index % n == k
            i += 2
        elif argv[i] == "-v":
            verbose = True
            i += 1
        elif argv[i] == "--any":
            any_match = True
            i += 1
        else:
            return None
    return only, verbose, any_match, part


def main(argv):
    options = parse(argv)
    if options is None:
        print(__doc__)
        return 2
    only, verbose, any_match, part = options
    cases = [(i, c) for i, c in enumerate(CASES, 1) if not only or only in c.name]
    if any_match:
        return 0 if cases else 1
    return run_cases(UserEnv(), [(i, c) for i, c in cases if part(i)], check, verbose)


def run_cases(env, cases, check_case, verbose):
    """Runs (index, case) pairs one after another with check_case, printing a
    line for each and the count; the exit code."""
    passed = failed = 0
    for index, case in cases:
        notes = []
        start = time.monotonic()
        try:
            problems = check_case(env, case, index, notes)
        except Exception as e:  # a broken case fails; the others still run
            problems = ["%s: %s" % (type(e).__name__, e)]
        took = time.monotonic() - start
        if problems:
            failed += 1
            print("FAIL %-66s %5.1f s" % (case.name, took))
            for p in problems:
                print("     " + p)
        else:
            passed += 1
            print("ok   %-66s %5.1f s" % (case.name, took))
        if verbose:
            for n in notes:
                print(n)
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    # Whether nothing ran at all is for run.sh to tell, with scenarios.py's count.
    return 0 if failed == 0 else 1

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
