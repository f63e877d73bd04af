"""End-to-end checks of the run with raised rights (the installer started
with the marker, as root, for whom Wine writes anywhere) against the moves
an ordinary user (wine-env.sh's qli_user, made if missing) can make in the
time between the run's checks and its writes: a folder link re-pointed
while a box waits, a name planted in a loop where the temporary is to be
made, a leftover or a destination that is a link of the user's. Each check
looks at what lies on disk afterwards (bytes, owners, modes, links) and at
whether the boxes tell the truth about it; none depends on winning a race:
where the user's loop may lose, either outcome must be true to the disk.

The user's moves are made by Unix processes of the user (runuser), on D:,
which the user may reach; a root-only file lies in D:\\Secret (root's,
mode 700) as the target of the user's links. Under Linux's
fs.protected_symlinks a root process does not follow another user's link
in a sticky, world-writable folder; the value is noted with each check
that plants one (0 on these machines: root follows).

Called by scenarios.py (its CHECKS run beside the table's cases, each in
a worker's prefix).
"""

import os
import pwd
import shutil
import subprocess
import sys
import time

import scenarios as sc
from scenarios import LANGUAGE_FILE, LNG_FAILED, LNG_OK, error, file_failed, info

MARKER = sc.ELEVATED_MARKER
PACK = "D:\\Pack"
SECRET_DIR = "D:\\Secret"
SECRET = SECRET_DIR + "\\secret.txt"
SECRET_BYTES = b"only root reads this\r\n"
STICKY = "D:\\Programs\\Quillfen"
OLD = b"; root's language file of the version before\r\n"
NEW = sc.LNG
USERS_BYTES = b"the user's own file\r\n"
USER = os.environ.get("QLI_USER", "qli-e2e")
# Rounds of each loop's attack, each one a run of its own: the loop makes
# its name at the pack's opening in the odd ones, at once in the even ones.
ROUNDS = 4


def attacker(env):
    """(uid, gid) of the ordinary user, made with wine-env.sh's qli_user
    where missing."""
    try:
        entry = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["bash", "-c", 'source "$1/wine-env.sh" && qli_user "$2"', "_",
                        env.e2e_dir, USER], check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        entry = pwd.getpwnam(USER)
    return entry.pw_uid, entry.pw_gid


def protected_symlinks():
    try:
        with open("/proc/sys/fs/protected_symlinks") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


# The user's loop, as tight as Linux lets a user be: its name is there as
# the leftover when the run starts; inotify tells it the moment the name is
# removed and each time the pack's file is opened (as CopyFileA opens it
# just before it makes the temporary; on Windows an opportunistic lock on
# the pack's file tells the same). Once the name is gone, the loop makes it
# again at once ("now"), or at the next opening of the pack's file, or
# after 2 ms with none ("open"); and again each time it goes. The first
# beats a run that makes its temporary right after the removal, the second
# one that looks again before it copies. It ends when the stop file
# appears, printing how many times it made its name.
LOOP = r"""
import ctypes, os, select, struct, sys
kind, when, path, target, pack_file, stop = sys.argv[1:7]
data = %r
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN, IN_MOVED_FROM, IN_DELETE = 0x20, 0x40, 0x200
fd = libc.inotify_init1(os.O_NONBLOCK)
folder = libc.inotify_add_watch(fd, os.path.dirname(path).encode(), IN_DELETE | IN_MOVED_FROM)
pack = libc.inotify_add_watch(fd, pack_file.encode(), IN_OPEN)
if fd < 0 or folder < 0 or pack < 0:
    sys.exit("inotify: errno %%d" %% ctypes.get_errno())
name = os.path.basename(path).encode()

def make():
    try:
        if kind == "link":
            os.symlink(target, path)
        else:
            f = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            os.write(f, data)
            os.close(f)
        return 1
    except FileExistsError:
        return 0

made = make()
gone = False
while not os.path.exists(stop):
    ready = select.select([fd], [], [], 0.002 if gone else 0.05)[0]
    if not ready:
        if gone:
            made += make()
            gone = False
        continue
    events = os.read(fd, 65536)
    i = 0
    while i < len(events):
        wd, mask, cookie, size = struct.unpack_from("iIII", events, i)
        entry = events[i + 16:i + 16 + size].rstrip(b"\0")
        i += 16 + size
        if wd == folder and entry == name:
            gone = True
            if when == "now":
                made += make()
                gone = False
        elif wd == pack and gone:
            made += make()
            gone = False
print(made)
""" % USERS_BYTES


class UserLoop:
    """The loop of LOOP run as the user on a Unix path; started once it has
    made its name the first time."""

    def __init__(self, env, kind, when, path, target, pack_file):
        self.stop_file = os.path.join(env.scratch, "loop-stop%d" % env.index)
        if os.path.exists(self.stop_file):
            os.remove(self.stop_file)
        self.out = os.path.join(env.logs, "loop%d.out" % env.index)
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen(
                ["runuser", "-u", USER, "--", "env", "-i", "/usr/bin/python3", "-c", LOOP,
                 kind, when, path, target, pack_file, self.stop_file],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # Started once the name has been seen made once.
        deadline = time.monotonic() + 10
        while not os.path.lexists(path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the user's loop never made %s: %s" % (path, self.stop()))

    def stop(self):
        """How many times it made its name (text of its output)."""
        open(self.stop_file, "wb").close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.remove(self.stop_file)
        return sc.read(self.out).decode(errors="replace").strip()


def raised_case(name, prog_dir, args="", values=None, prog=None):
    """A Case for the marker run, as root: the language file of root's
    folder old, the pack's new."""
    prog = dict({LANGUAGE_FILE: OLD} if prog is None else prog)
    return sc.Case(name, 0, [], args=(MARKER + " " + args).strip(), pack_dir=PACK,
                   prog_dir=prog_dir, prog=prog, values=values)


def start(env, case, tag, options=()):
    """The driver on case's command line with options (--ack-dir): (process,
    its report, Wine's trace)."""
    out_path = os.path.join(env.logs, tag + ".out")
    trace = os.path.join(env.logs, tag + ".trace")
    run_env = env.wine_env({"WINEDEBUG": "+pid,+relay"})
    with open(out_path, "wb") as out, open(trace, "wb") as err:
        process = subprocess.Popen(["wine", env.driver] + sc.driver_arguments(case, options),
                                   stdout=out, stderr=err, env=run_env,
                                   stdin=subprocess.DEVNULL)
    return process, out_path, trace


def outcome(records):
    """(box texts, exit codes, driver errors) of a driver's records."""
    return ([r["text"] for r in records if "box" in r],
            [r["exit"] for r in records if "exit" in r],
            [r["error"] for r in records if "error" in r])


def lay_secret(env):
    """The root-only file the user's links point at: root's, mode 600, in
    a folder of root's, mode 700."""
    folder = env.unix(SECRET_DIR)
    os.makedirs(folder, exist_ok=True)
    sc.lay_tree(env, SECRET_DIR, {"secret.txt": SECRET_BYTES})
    os.chmod(env.unix(SECRET), 0o600)
    os.chmod(folder, 0o700)


def secret_problems(env, made=()):
    """The root-only file as it was, and nothing else in its folder (made:
    names a link pointed at that must not have been created)."""
    path = env.unix(SECRET)
    if not os.path.lexists(path):
        return ["%s (root-only) was removed" % SECRET]
    st = os.lstat(path)
    problems = []
    if not os.path.isfile(path) or os.path.islink(path) or sc.read(path) != SECRET_BYTES:
        problems.append("%s (root-only) changed" % SECRET)
    if (st.st_uid, st.st_mode & 0o7777) != (0, 0o600):
        problems.append("%s: owner %d, mode %o, wanted root's, 600"
                        % (SECRET, st.st_uid, st.st_mode & 0o7777))
    extra = sorted(set(os.listdir(env.unix(SECRET_DIR))) - {"secret.txt"})
    if extra:
        problems.append("%s: %r created there" % (SECRET_DIR, extra))
    return problems


def lay_sticky(env, case):
    """Quillfen's folder root's and sticky (mode 1777), its language file
    root's: the user may make new names there but not change root's."""
    sc.prepare(env, case)
    os.chmod(env.unix(case.prog_dir), 0o1777)
    lay_secret(env)


def language_problems(env, folder, texts, exits):
    """QUILLFEN.LNG in folder: root's plain file, the old one or the whole
    new one, and the boxes saying which (success, exit 0; the language
    file's failure, exit 4)."""
    path = env.unix(sc.win_join(folder, LANGUAGE_FILE))
    if not os.path.lexists(path) or os.path.islink(path):
        return ["%s is %s" % (LANGUAGE_FILE, "a link" if os.path.islink(path) else "gone")]
    st = os.lstat(path)
    data = sc.read(path)
    problems = []
    if st.st_uid != 0:
        problems.append("the installed %s is owned by uid %d, the user's to change"
                        % (LANGUAGE_FILE, st.st_uid))
    wanted = {NEW: ([LNG_OK], [0]), OLD: ([LNG_FAILED], [4])}.get(data)
    if wanted is None:
        problems.append("%s holds %r, neither the old file nor the new" % (LANGUAGE_FILE,
                                                                          data[:60]))
    elif (texts, exits) != wanted:
        problems.append("%s is the %s one, the boxes say %r, exit %r" % (
            LANGUAGE_FILE, "new" if data == NEW else "old", [t[:40] for t in texts], exits))
    return problems


def folder_problems(env, folder, allowed):
    """Names in folder besides those allowed."""
    extra = sorted(set(os.listdir(env.unix(folder))) - set(allowed))
    return ["%s: %r should not be there" % (folder, extra)] if extra else []


def run(env, case, tag, options=()):
    """The run to its end: (records, problems)."""
    process, out_path, _ = start(env, case, tag, options)
    records, problems = sc.finish_driver(env, process, out_path)
    return records or [], problems


# --- a folder link re-pointed while a box waits ------------------------------

REPOINTED = ("raised run: Quillfen's folder a link re-pointed at System32 while the "
             "first failure box waits: nothing placed in System32, exit 4")


def repointed_check(env, notes):
    """"EXE Path" names its folder through a link of the user's to a
    harmless folder; a name the pack lacks makes the first box, and while
    it waits the link is re-pointed at System32. After OK, nothing may land
    in System32: the folder was judged before the first file."""
    real = "C:\\Programs\\Harmless"
    link = "C:\\Programs\\Quillfen"
    case = raised_case(REPOINTED, real, args="missing.txt",
                       values=[sc.value(link + "\\quillfen.exe")])
    sc.prepare(env, case)
    os.symlink(env.unix(real), env.unix(link))
    system32 = env.unix(sc.SYSTEM32_DIR)
    listed = sorted(os.listdir(system32))
    acks = os.path.join(env.scratch, "acks%d" % env.index)
    shutil.rmtree(acks, ignore_errors=True)
    os.makedirs(acks)
    tag = "repointed%d" % env.index
    process, out_path, _ = start(env, case, tag, ["--ack-dir", "Z:" + acks.replace("/", "\\")])
    problems = []
    try:
        deadline = time.monotonic() + 30
        while not [r for r in sc.read_records(out_path)[0] if "box" in r]:
            if process.poll() is not None or time.monotonic() > deadline:
                problems.append("no first box")
                break
            time.sleep(0.02)
        os.remove(env.unix(link))
        os.symlink(system32, env.unix(link))
    finally:
        for k in range(1, 6):
            open(os.path.join(acks, "ack%d" % k), "wb").close()
    records, found = sc.finish_driver(env, process, out_path)
    problems += found
    texts, exits, errors = outcome(records or [])
    problems += ["driver: " + e for e in errors]
    now = sorted(os.listdir(system32))
    added = sorted(set(now) - set(listed))
    if added:
        problems.append("System32: %r placed there" % added)
        for name in added:
            os.remove(os.path.join(system32, name))
    if sorted(set(listed) - set(now)):
        problems.append("System32: %r removed" % sorted(set(listed) - set(now)))
    if sc.read(env.unix(real + "\\" + LANGUAGE_FILE)) != OLD:
        problems.append("the harmless folder's %s changed" % LANGUAGE_FILE)
    if (texts, exits) != ([file_failed("missing.txt"), LNG_FAILED], [4]):
        problems.append("boxes %r, exit %r: wanted the two failure boxes, exit 4"
                        % ([t[:40] for t in texts], exits))
    notes.append("      System32 after the run: %d entries, %d before" % (len(now), len(listed)))
    if problems:
        problems.append("logs: %s/%s.*" % (env.logs, tag))
    return problems


# --- a name planted at the temporary's, in a loop ---------------------------

def sticky_loop_check(kind):
    """Root's QUILLFEN.LNG in a sticky folder; the user's loop makes
    QUILLFEN.LNG~new again the moment it is gone, as a plain file of its
    own ("file") or as a link to the root-only file ("link"), at the next
    opening of the pack's file or at once (rounds in turn). Each round,
    whoever wins: the installed QUILLFEN.LNG root's, the old file or the
    whole new one as the boxes say, the root-only file as it was, and the
    user's name, where left, still the user's own (never written into)."""

    def check(env, notes):
        uid, gid = attacker(env)
        problems = []
        for round_ in range(1, ROUNDS + 1):
            case = raised_case("sticky", STICKY)
            lay_sticky(env, case)
            name = env.unix(STICKY + "\\" + LANGUAGE_FILE + sc.TEMPORARY_SUFFIX)
            when = "open" if round_ % 2 else "now"
            loop = UserLoop(env, kind, when, name, env.unix(SECRET),
                            env.unix(PACK + "\\" + LANGUAGE_FILE))
            try:
                records, found = run(env, case, "sticky-%s%d.%d" % (kind, env.index, round_))
            finally:
                made = loop.stop()
            texts, exits, errors = outcome(records)
            found += ["driver: " + e for e in errors]
            found += language_problems(env, STICKY, texts, exits)
            found += secret_problems(env)
            found += folder_problems(env, STICKY, ["quillfen.exe", LANGUAGE_FILE,
                                                   LANGUAGE_FILE + sc.TEMPORARY_SUFFIX])
            if os.path.lexists(name):
                st = os.lstat(name)
                if st.st_uid != uid:
                    found.append("%s left, owned by uid %d" % (name, st.st_uid))
                elif kind == "file" and (os.path.islink(name) or sc.read(name) != USERS_BYTES):
                    found.append("the user's %s was written into" % name)
                elif kind == "link" and os.readlink(name) != env.unix(SECRET):
                    found.append("the user's link %s now points at %s"
                                 % (name, os.readlink(name)))
            notes.append("      round %d (%s): the user made its name %s times; boxes %r, "
                         "exit %r" % (round_, when, made, [t[:30] for t in texts], exits))
            problems += ["round %d: %s" % (round_, p) for p in found]
        notes.append("      fs.protected_symlinks = %s" % protected_symlinks())
        if problems:
            problems.append("logs: %s/sticky-%s%d.*" % (env.logs, kind, env.index))
        return problems

    return check


# --- links planted once ------------------------------------------------------

# A folder of 243 characters on D:: its language file's path fits (256
# characters), its temporary's would not (260), so the file is copied
# straight to its name.
LONG = "D:\\" + ("Quillfen-" * 27)[:240]


def planted_link_check(name, folder, link_name, target):
    """Root's sticky folder holding a link of the user's, planted before the
    run: the leftover QUILLFEN.LNG~new a link to the root-only file, or the
    language file itself (copied directly, its temporary too long) a link
    to a name in the root-only folder that does not exist. The target is
    neither removed nor created, the link stays as it was, the language file
    fails with its box and exit 4."""

    def check(env, notes):
        uid, gid = attacker(env)
        case = raised_case(name, folder,
                           prog=None if link_name != LANGUAGE_FILE else {})
        lay_sticky(env, case)
        link = env.unix(sc.win_join(folder, link_name))
        os.symlink(env.unix(target), link)
        os.lchown(link, uid, gid)
        records, problems = run(env, case, "planted%d" % env.index)
        texts, exits, errors = outcome(records)
        problems += ["driver: " + e for e in errors]
        if (texts, exits) != ([LNG_FAILED], [4]):
            problems.append("boxes %r, exit %r: wanted the language file's failure, exit 4"
                            % ([t[:40] for t in texts], exits))
        problems += secret_problems(env)
        if not os.path.islink(link) or os.readlink(link) != env.unix(target):
            problems.append("the user's link %s was %s" % (
                link_name, "changed" if os.path.lexists(link) else "removed"))
        if link_name != LANGUAGE_FILE:
            problems += language_problems(env, folder, texts, exits)
        problems += folder_problems(env, folder, ["quillfen.exe", LANGUAGE_FILE, link_name])
        notes.append("      fs.protected_symlinks = %s" % protected_symlinks())
        if problems:
            problems.append("logs: %s/planted%d.*" % (env.logs, env.index))
        return problems

    return check


CHECKS = [
    (REPOINTED, repointed_check),
] + [
    ("raised run: the user's loop makes QUILLFEN.LNG~new again as %s in root's sticky "
     "folder, %d rounds: the installed file root's, the boxes true, the root-only file "
     "kept" % (how, ROUNDS), sticky_loop_check(kind))
    for kind, how in (("file", "a file of its own"), ("link", "a link to a root-only file"))
] + [
    ("raised run: " + name, planted_link_check(name, folder, link_name, target))
    for name, folder, link_name, target in (
        ("a leftover QUILLFEN.LNG~new that is the user's link to a root-only file: the "
         "file neither removed nor written, exit 4", STICKY,
         LANGUAGE_FILE + sc.TEMPORARY_SUFFIX, SECRET),
        ("QUILLFEN.LNG copied directly (folder of 243 characters) is the user's dangling "
         "link into a root-only folder: nothing created there, exit 4", LONG,
         LANGUAGE_FILE, SECRET_DIR + "\\made.txt"))
]

if __name__ == "__main__":
    print(__doc__)
    sys.exit(2)
