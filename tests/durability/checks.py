#!/usr/bin/python3
"""langinst.exe's replacement against a power cut, on an XFS that is Wine's
drive X: and holds Quillfen's folder (X:\\Quillfen).

Run by run.sh, which exports:
  DISPLAY, WINEPREFIX, ...        the Wine set-up (see tests/e2e/wine-env.sh)
  QLI_INSTALLER, QLI_DRIVER       langinst.exe and driver.exe
  QLI_SCRATCH                     the run's folder: D: is QLI_SCRATCH/d,
                                  logs go to QLI_SCRATCH/logs
  QLI_XFS_DEVICE, QLI_XFS_MOUNT   the loop device and where its XFS is mounted

Power cuts: the old files synced to the disk, the installer run to its
success box, then the file system shut down as a power cut leaves it, with
its journal flushed (every creation and rename the installer made is kept,
file data only where it was flushed) or with nothing flushed (only what the
installer's own flushes forced out is kept), unmounted and mounted again.
Every file must then be its old copy or the whole new one (a file that had no
old copy: none or the whole new one); a NAME~new left beside it must be
removed by the next run, which installs.

System-call order: one run with strace on the installer's processes and on
the prefix's wineserver (which creates and renames the files; the program's
own process writes and flushes them), merged by time. For every file the
temporary NAME~new is flushed (fsync or fdatasync) after its last write and
before its rename to NAME. Where the folder takes no new files (made
immutable, which stops root too) the file is written in place: it is
flushed after its last write.

The pack's disk gone: the pack on a second XFS (QLI_PACK_DEVICE and
QLI_PACK_MOUNT, or QLI_PACK_ERROR where it could not be set up, which fails
those cases) shut down mid-copy: the old file stays whole, no temporary is
left, and the language file's failure notice comes. Shut down while the
language file is written in place (held by a running Quillfen) or copied
directly (a path of 257 characters): the file is exactly the old one or the
new one, the box says which, and nothing is left beside it or in the user's
temporary folder.

The fallbacks' reads: where the folder takes no new files, each file written
in place is fed by a whole local copy, and the pack's copy is read once.

Usage: checks.py [-k SUBSTRING]   (only the checks whose name holds it)
"""

import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import straceread

LANGUAGE_FILE = "QUILLFEN.LNG"
SUFFIX = "~new"
SUCCESS = "QUILLFEN.LNG was successfully installed\r"
KiB = 1024
PROGRAM_FOLDER = "X:\\Quillfen"
PACK_FOLDER = "D:\\Pack"
REGISTRY_KEY = "HKCU\\Software\\Omvek\\Quillfen"
# Time limits, reached only by a run that hangs, and so generous: the machine
# may be busy with other suites. The driver's guard ends the installer; every
# wait for a command outlasts it.
GUARD_SECONDS = 60
WAIT_SECONDS = GUARD_SECONDS + 60

# What the installer's processes and the wineserver do to files. Not writev:
# every request of a Wine process to its server goes through it, and each
# traced call stops the process; Wine writes a file with write or pwrite64.
PROGRAM_TRACED = ("trace=write,pwrite64,pwritev,pwritev2,ftruncate,fallocate,"
                  "copy_file_range,sendfile,fsync,fdatasync,rename,renameat,renameat2")
SERVER_TRACED = "trace=openat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync"
WRITES = {"write", "pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate",
          "copy_file_range", "sendfile"}
FLUSHES = {"fsync", "fdatasync"}
RENAMES = {"rename", "renameat", "renameat2"}


# --- the cases ---------------------------------------------------------------

class Case:
    """files: name -> (size of the old copy or None, size of the new); the
    named files go on the command line in this order, and the installer takes
    QUILLFEN.LNG last. Contents are random bytes, the same in every run."""

    def __init__(self, name, files, flushed=False, immutable=False):
        self.name = name
        self.files = files
        self.flushed = flushed      # the power cut flushes the journal
        self.immutable = immutable  # the program folder takes no new files

    def content(self, name, which):
        size = self.files[name][0 if which == "old" else 1]
        if size is None:
            return None
        return random.Random("%s|%s|%s" % (self.name, name, which)).randbytes(size)


# Sizes that are not multiples of a block, old copies larger and smaller than
# the new ones, a named file with no old copy, one in a subfolder.
SHAPES = [
    {"HELP.DAT": (48 * KiB, 200 * KiB), LANGUAGE_FILE: (64 * KiB, 384 * KiB)},
    {"sub\\data.bin": (None, 96 * KiB + 7), LANGUAGE_FILE: (512 * KiB, 320 * KiB + 1)},
    {"HELP.DAT": (300 * KiB, 4 * KiB), LANGUAGE_FILE: (1, 448 * KiB + 123)},
]
ROUNDS = [Case("power cut, %s, round %d" % (
                   "journal flushed" if flushed else "nothing flushed", k + 1),
               shape, flushed=flushed)
          for flushed in (True, False) for k, shape in enumerate(SHAPES)]

ORDER_CASES = [
    Case("system calls: each temporary flushed after its last write, before its rename",
         {"HELP.DAT": (10 * KiB, 200 * KiB), "Read Me.txt": (None, 3 * KiB),
          "sub\\data.bin": (70 * KiB, 130 * KiB + 5), LANGUAGE_FILE: (64 * KiB, 384 * KiB)}),
    Case("system calls: in place (the folder takes no new files), flushed after "
         "its last write",
         {"HELP.DAT": (10 * KiB, 200 * KiB), LANGUAGE_FILE: (64 * KiB, 384 * KiB)},
         immutable=True),
]


# --- Wine, the drives and the file system ------------------------------------

class Env:
    def __init__(self):
        self.prefix = os.environ["WINEPREFIX"]
        self.installer = os.environ["QLI_INSTALLER"]
        self.driver = os.environ["QLI_DRIVER"]
        self.scratch = os.environ["QLI_SCRATCH"]
        self.device = os.environ["QLI_XFS_DEVICE"]
        self.mount = os.environ["QLI_XFS_MOUNT"]
        self.logs = os.path.join(self.scratch, "logs")
        self.drive_d = os.path.join(self.scratch, "d")
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.drive_d, exist_ok=True)
        self.map_drive("d:", self.drive_d)
        self.map_drive("x:", self.mount)
        self.program_dir = self.unix(PROGRAM_FOLDER)
        self.pack_dir = self.unix(PACK_FOLDER)
        self.runs = 0
        self.wine(["reg", "add", REGISTRY_KEY, "/v", "EXE Path", "/t", "REG_SZ",
                   "/d", PROGRAM_FOLDER + "\\quillfen.exe", "/f"])

    def map_drive(self, name, target):
        link = os.path.join(self.prefix, "dosdevices", name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)

    def unix(self, win_path):
        roots = {"D:": self.drive_d, "X:": self.mount}
        rest = win_path[2:].replace("\\", "/").lstrip("/")
        return os.path.join(roots[win_path[:2].upper()], rest)

    def log(self, name):
        return os.path.join(self.logs, name)

    def wine(self, args):
        # Files, not pipes: Wine's helper processes inherit them and keep a pipe open.
        with open(self.log("wine.log"), "ab") as out:
            subprocess.run(["wine"] + args, stdout=out, stderr=out,
                           stdin=subprocess.DEVNULL, check=True, timeout=WAIT_SECONDS)

    def lay_out(self, case):
        """Quillfen's folder with the old copies, synced to the disk; the
        pack with the new ones."""
        for folder in (self.program_dir, self.pack_dir):
            if os.path.isdir(folder):
                shutil.rmtree(folder)
            os.makedirs(folder)
        write(os.path.join(self.program_dir, "quillfen.exe"), b"MZ not really Quillfen\r\n")
        shutil.copyfile(self.installer, os.path.join(self.pack_dir, "langinst.exe"))
        for name in case.files:
            for folder, which in ((self.program_dir, "old"), (self.pack_dir, "new")):
                path = os.path.join(folder, name.replace("\\", "/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                data = case.content(name, which)
                if data is not None:
                    write(path, data)
        sh(["sync", "-f", self.mount])

    def command_line(self, case):
        names = ['"%s"' % n if " " in n else n for n in case.files if n != LANGUAGE_FILE]
        return " ".join([PACK_FOLDER + "\\langinst.exe"] + names)

    def run_driver(self, command_line, wrap=()):
        """command_line through the driver, which presses OK in every box;
        wrap goes before wine (strace). Its records, and its problems (a
        hang, the driver's own errors)."""
        self.runs += 1
        stem = self.log("run%02d" % self.runs)
        line = command_line.encode("cp1252").hex()
        command = list(wrap) + ["wine", self.driver, "--hex", "--dismiss", "o",
                                "--timeout", str(GUARD_SECONDS), line, "C:\\"]
        with open(stem + ".out", "wb") as out, open(stem + ".err", "wb") as err:
            try:
                subprocess.run(command, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL)
                start_server()
                return [], ["the driver itself hung: ended after %d s" % WAIT_SECONDS]
        with open(stem + ".out", encoding="latin-1") as f:
            records = [json.loads(line) for line in f if line.startswith("{")]
        return records, ["driver: " + r["error"] for r in records if "error" in r]

    def run_installer(self, case, wrap=()):
        """The case's run; its problems: none when it ended with 0 after the
        one success box."""
        records, problems = self.run_driver(self.command_line(case), wrap)
        if not records and problems:
            return problems
        boxes = [r.get("text", "") for r in records if "box" in r]
        exits = [r["exit"] for r in records if "exit" in r]
        if exits != [0]:
            problems.append("exit code %s, wanted 0" % (exits or "none"))
        if len(boxes) != 1 or not boxes[0].startswith(SUCCESS):
            problems.append("boxes %r, wanted the one success box" % [b[:60] for b in boxes])
        return problems

    def ensure_mounted(self):
        """A round that broke off may have left the XFS unmounted: nothing is
        to be written into the bare mount point."""
        if not os.path.ismount(self.mount):
            sh(["mount", "-t", "xfs", self.device, self.mount])

    def power_cut(self, flushed):
        """The file system as a power cut leaves it, mounted again (the
        journal is replayed)."""
        sh(["xfs_io", "-x", "-c", "shutdown -f" if flushed else "shutdown", self.mount])
        sh(["umount", self.mount])
        sh(["mount", "-t", "xfs", self.device, self.mount])


def start_server():
    # The prefix's server, up between the runs. It forks and lives on: it
    # must not hold a pipe of ours.
    subprocess.run(["wineserver", "-p"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def sh(command):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=WAIT_SECONDS)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command),
                                        done.stdout.decode(errors="replace").strip()))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def program_files(env):
    """Every file in Quillfen's folder, by its name as the installer gives it."""
    out = {}
    for folder, _, names in os.walk(env.program_dir):
        for n in names:
            path = os.path.join(folder, n)
            out[os.path.relpath(path, env.program_dir).replace("/", "\\")] = read(path)
    return out


def describe(data, old, new):
    if data is None:
        return "none"
    if data == new:
        return "the new one"
    if old is not None and data == old:
        return "the old one"
    if not data:
        return "EMPTY"
    if new.startswith(data):
        return "the first %d B of the new one" % len(data)
    return "%d B of something else" % len(data)


def not_new(env, case):
    """Each file that is not the whole new one, and each NAME~new left."""
    found = program_files(env)
    problems = ["%s is %s, wanted the new one" % (name, describe(
        found.get(name), case.content(name, "old"), case.content(name, "new")))
        for name in case.files if found.get(name) != case.content(name, "new")]
    return problems + ["%s is left" % n for n in sorted(found) if n.endswith(SUFFIX)]


# --- power cuts --------------------------------------------------------------

def power_round(env, case, notes):
    env.lay_out(case)
    problems = env.run_installer(case)
    if problems:
        return problems
    env.power_cut(case.flushed)
    found = program_files(env)
    seen = []
    leftovers = []
    for name in case.files:
        old, new = case.content(name, "old"), case.content(name, "new")
        state = describe(found.get(name), old, new)
        seen.append("%s: %s" % (name, state))
        if state not in ("the new one", "the old one") and not (old is None and state == "none"):
            problems.append("%s after the power cut is %s, wanted the old or the whole new one"
                            % (name, state))
        if name + SUFFIX in found:
            leftovers.append(name + SUFFIX)
            seen.append("%s left (%d B)" % (name + SUFFIX, len(found[name + SUFFIX])))
    known = set(case.files) | {n + SUFFIX for n in case.files} | {"quillfen.exe"}
    problems += ["%s should not be there" % n for n in sorted(set(found) - known)]
    notes.append("; ".join(seen))
    if leftovers and not problems:
        # What the cut left is the next run's to clear away.
        problems += ["the next run: " + p for p in env.run_installer(case) + not_new(env, case)]
        if not problems:
            notes.append("the next run removed %s and installed" % ", ".join(leftovers))
    return problems


# --- system-call order -------------------------------------------------------

class TracedServer:
    """The prefix's wineserver started again under strace, so that only the
    calls traced stop it (--seccomp-bpf, which strace cannot give a process
    it attaches to); a plain one again when stopped."""

    def __init__(self, out):
        self.out = out
        self.proc = None

    def start(self, env):
        sh(["wineserver", "-k"])
        # The old server may hold its lock a moment after -w: the new one
        # then ends at once with 2.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            sh(["wineserver", "-w"])
            with open(self.out + ".err", "wb") as err:
                self.proc = subprocess.Popen(
                    ["strace", "-f", "-ttt", "-T", "-y", "--seccomp-bpf", "-e", SERVER_TRACED,
                     "-o", self.out, "wineserver", "-f", "-p"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            try:
                code = self.proc.wait(timeout=0.3)
            except subprocess.TimeoutExpired:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("wineserver under strace ended with %d: %s" % (
                    code, read(self.out + ".err").decode(errors="replace").strip()))
        # The prefix's own processes (services, devices) start here, untraced,
        # and stay: the installer's strace then follows only its own.
        env.wine(["cmd", "/c", "exit"])
        if self.proc.poll() is not None:
            raise RuntimeError("wineserver under strace ended with %d" % self.proc.returncode)

    def stop(self):
        # strace ends with the server, its output complete.
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL)
        if self.proc:
            try:
                self.proc.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        start_server()


def traced_run(env, case, traced=PROGRAM_TRACED, beside=None):
    """The installer run with its processes (for the calls traced) and the
    wineserver traced: the run's problems and the calls of both, in the
    order they started. beside: started once the traced server is up, and
    stopped (its stop()) after the run."""
    stem = env.log("run%02d" % (env.runs + 1))
    server = TracedServer(stem + ".server.strace")
    started = None
    try:
        server.start(env)
        if beside is not None:
            started = beside()
        problems = env.run_installer(case, wrap=[
            "strace", "-f", "-ttt", "-T", "-y", "--seccomp-bpf", "-e", traced,
            "-o", stem + ".strace"])
    finally:
        if started is not None:
            started.stop()
        server.stop()
    calls = straceread.read(server.out) + straceread.read(stem + ".strace")
    calls.sort(key=lambda c: c.start)
    return problems, calls


def relative(env, path):
    """A traced path as a name in Quillfen's folder, or None. The wineserver
    spells the folder through dosdevices, -y the file it is."""
    if not path or not os.path.isabs(path):
        return None
    real = os.path.realpath(path)
    base = os.path.realpath(env.program_dir)
    if not real.startswith(base + os.sep):
        return None
    return os.path.relpath(real, base).replace("/", "\\")


def file_calls(env, calls):
    """Successful writes and flushes by the file's name, renames by the pair."""
    writes, flushes, renames = {}, {}, {}
    for c in calls:
        if not c.ok:
            continue
        if c.name in WRITES or c.name in FLUSHES:
            name = relative(env, c.fd_path)
            if name:
                (writes if c.name in WRITES else flushes).setdefault(name, []).append(c)
        elif c.name in RENAMES and len(c.paths) == 2:
            renames.setdefault(tuple(relative(env, p) for p in c.paths), []).append(c)
    return writes, flushes, renames


def order_problems(env, case, calls, notes):
    writes, flushes, renames = file_calls(env, calls)
    problems = []
    for name in case.files:
        temporary = name + SUFFIX
        if case.immutable:
            target, moved = name, None
            if temporary in writes:
                problems.append("%s: %s written in a folder that takes no new files"
                                % (name, temporary))
        else:
            target = temporary
            moved = min(renames.get((temporary, name), []), key=lambda c: c.start,
                        default=None)
            if moved is None:
                problems.append("%s: no rename of %s to it" % (name, temporary))
        done = [w for w in writes.get(target, []) if moved is None or w.start < moved.start]
        if not done:
            problems.append("%s: no writes to %s" % (name, target))
            continue
        last = max(w.end for w in done)
        until = moved.start if moved else float("inf")
        good = [f for f in flushes.get(target, []) if f.start >= last and f.end <= until]
        if not good:
            seen = ", ".join("%s at %+.1f ms" % (f.name, 1000 * (f.start - last))
                             for f in flushes.get(target, [])) or "none"
            problems.append("%s: no flush of %s between its last write and %s "
                            "(its flushes, from the last write: %s)"
                            % (name, target, "its rename" if moved else "the end", seen))
            continue
        note = "%s: %d writes to %s, %s %.1f ms after the last" % (
            name, len(done), target, good[0].name, 1000 * (good[0].start - last))
        if moved:
            note += ", renamed %.1f ms after that" % (1000 * (moved.start - good[0].end))
        notes.append(note)
    return problems


def order_case(env, case, notes):
    env.lay_out(case)
    if case.immutable:
        sh(["xfs_io", "-c", "chattr +i", env.program_dir])
    try:
        problems, calls = traced_run(env, case)
    finally:
        if case.immutable:
            sh(["xfs_io", "-c", "chattr -i", env.program_dir])
    return problems + not_new(env, case) + order_problems(env, case, calls, notes)


# --- the pack's disk gone mid-copy -------------------------------------------

PACK_GONE_NAME = ("the pack's disk gone mid-copy (its XFS shut down once the temporary "
                  "passed %d MiB): the old file whole, no temporary, the failure notice")
PACK_GONE_AT = 4 << 20
PACK_LNG_SIZE = 640 << 20
LNG_FAILED = "Cannot copy the Language file into the program directory.\r"


def run_cutting_pack(env, mount, seen, seconds, holder=None):
    """The installer run from the pack on its own XFS at mount, while a
    watcher shuts that file system down as soon as seen() answers something
    (within seconds); then holder (if any) let go, "EXE Path" put back and the
    shut-down file system unmounted (the run.sh exit steps leave it alone
    then). (records, problems, shut): shut["at"] is what seen() answered and
    shut["error"] xfs_io's exit code, both missing where it never answered."""
    shut = {}

    def watch():
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not shut.get("stop"):
            at = seen()
            if at:
                shut["at"] = at
                shut["error"] = subprocess.run(
                    ["xfs_io", "-x", "-c", "shutdown", mount], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        records, problems = env.run_driver("Y:\\Pack\\langinst.exe")
    finally:
        shut["stop"] = True
        watcher.join()
        if holder:
            holder.stop()
        env.wine(["reg", "add", REGISTRY_KEY, "/v", "EXE Path", "/t", "REG_SZ", "/d",
                  PROGRAM_FOLDER + "\\quillfen.exe", "/f"])
        if subprocess.run(["umount", mount], stdin=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", mount], stdin=subprocess.DEVNULL)
    return records, problems, shut


def pack_gone(env, case, notes):
    """The pack on an XFS of its own (Y:), QUILLFEN.LNG large enough that the
    copy takes a while; once its temporary in Quillfen's folder (on C:, which
    stays) has passed a few MB, the pack's file system is shut down as a
    disk pulled out would leave it. Wine's CopyFileA may report that short
    copy a success: only the installer's own check of the sizes stands
    between it and the old file."""
    if not os.environ.get("QLI_PACK_MOUNT"):
        return [os.environ.get("QLI_PACK_ERROR", "no XFS for the pack")]
    mount = os.environ["QLI_PACK_MOUNT"]
    program = os.path.join(env.prefix, "drive_c", "Quillfen")
    pack = os.path.join(mount, "Pack")
    for folder in (program, pack):
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
    old = random.Random("pack gone|old").randbytes(300 * KiB + 5)
    write(os.path.join(program, "quillfen.exe"), b"MZ not really Quillfen\r\n")
    write(os.path.join(program, LANGUAGE_FILE), old)
    shutil.copyfile(env.installer, os.path.join(pack, "langinst.exe"))
    block = random.Random("pack gone|new").randbytes(1 << 20)
    with open(os.path.join(pack, LANGUAGE_FILE), "wb") as f:
        for _ in range(PACK_LNG_SIZE // len(block)):
            f.write(block)
    sh(["sync", "-f", mount])
    env.map_drive("y:", mount)
    env.wine(["reg", "add", REGISTRY_KEY, "/v", "EXE Path", "/t", "REG_SZ", "/d",
              "C:\\Quillfen\\quillfen.exe", "/f"])
    temporary = os.path.join(program, LANGUAGE_FILE + SUFFIX)

    def seen():
        try:
            size = os.stat(temporary).st_size
        except OSError:
            size = 0
        return size if size >= PACK_GONE_AT else None

    records, problems, shut = run_cutting_pack(env, mount, seen, WAIT_SECONDS)
    if "at" not in shut:
        return problems + ["the temporary never reached %d B: nothing was cut "
                           "(the copy ended first, or never began)" % PACK_GONE_AT]
    if shut["error"] != 0:
        return problems + ["xfs_io shutdown of %s failed" % mount]
    notes.append("the pack's XFS shut down with the temporary at %d B of %d"
                 % (shut["at"], PACK_LNG_SIZE))
    boxes = [r.get("text", "") for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]
    if exits != [4]:
        problems.append("exit code %s, wanted 4" % (exits or "none"))
    if len(boxes) != 1 or not boxes[0].startswith(LNG_FAILED):
        problems.append("boxes %r, wanted the language file's failure notice"
                        % [b[:60] for b in boxes])
    now = read(os.path.join(program, LANGUAGE_FILE))
    if now != old:
        problems.append("QUILLFEN.LNG is %s, wanted the old one" % describe(now, old, b"\0"))
    if os.path.exists(temporary):
        problems.append("QUILLFEN.LNG~new is left (%d B)" % os.stat(temporary).st_size)
    return problems


# --- the fallbacks: what they read --------------------------------------------

# The reads too. Every reply of Wine's server is read as well, on a pipe,
# which the paths leave out.
READ_TRACED = PROGRAM_TRACED + ",read,pread64,readv,preadv,preadv2"
READS = {"read", "pread64", "readv", "preadv", "preadv2"}
FALLBACK_NAME = ("system calls: in place (the folder takes no new files), the fallback "
                 "reading a local copy, the pack's file read once")


def read_problems(env, case, calls, notes, names, temporary=False):
    """For each of names, written in place: the pack's copy read once in all
    (its bytes read add up to its size), never from the first write of the
    destination on, and the writes fed by a whole local copy of another
    name (its bytes read in that span add up to the size): its checked
    temporary NAME~new where temporary is true."""
    pack = os.path.realpath(env.pack_dir)
    problems = []
    for name in names:
        size = len(case.content(name, "new"))
        source = os.path.join(pack, name.replace("\\", "/"))
        writes = sorted((c for c in calls if c.ok and c.name in WRITES and
                         relative(env, c.fd_path) == name), key=lambda c: c.start)
        reads = [c for c in calls if c.ok and c.name in READS and c.fd_path and
                 os.path.isabs(c.fd_path)]
        from_pack = [c for c in reads if os.path.realpath(c.fd_path) == source]
        if not writes:
            problems.append("%s: no writes in place" % name)
            continue
        total = sum(c.result for c in from_pack)
        if total != size:
            problems.append("%s: %d B read from the pack's copy, wanted its %d B once"
                            % (name, total, size))
        late = [c for c in from_pack if c.end > writes[0].start]
        if late:
            problems.append("%s: the pack's copy read %d times after the first write in "
                            "place (the fallback read the pack)" % (name, len(late)))
        # A local copy lies on C: (the temporary folder) or beside the
        # destination.
        places = [os.path.realpath(os.path.join(env.prefix, "drive_c")) + os.sep,
                  os.path.realpath(env.program_dir) + os.sep]
        local = {}
        for c in reads:
            where = os.path.realpath(c.fd_path)
            if any(where.startswith(p) for p in places) and \
                    relative(env, c.fd_path) != name and \
                    writes[0].start - 1 <= c.start <= writes[-1].end:
                local[where] = local.get(where, 0) + c.result
        whole = [p for p, n in local.items() if n == size]
        if temporary:
            beside = os.path.realpath(os.path.join(env.program_dir,
                                                   (name + SUFFIX).replace("\\", "/")))
            whole = [p for p in whole if p == beside]
        if not whole:
            problems.append("%s: no %s of %d B read while it was written in place "
                            "(read: %r)" % (name, "checked temporary" if temporary else
                                            "local copy", size, local))
        else:
            notes.append("%s: %d writes in place, fed by %s; the pack's copy read once"
                         % (name, len(writes), whole[0]))
    return problems


def fallback_case(env, case, notes):
    """The folder made immutable: every file written in place, each from a
    copy in the user's temporary folder."""
    env.lay_out(case)
    sh(["xfs_io", "-c", "chattr +i", env.program_dir])
    try:
        problems, calls = traced_run(env, case, READ_TRACED)
    finally:
        sh(["xfs_io", "-c", "chattr -i", env.program_dir])
    return problems + not_new(env, case) + read_problems(env, case, calls, notes,
                                                         list(case.files))


def held_fallback_case(env, case, notes):
    """QUILLFEN.LNG held by a running Quillfen sharing read and write: its
    rename refused, it is written in place from its checked temporary."""
    env.lay_out(case)
    problems, calls = traced_run(env, case, READ_TRACED, beside=lambda: Holder(
        env, PROGRAM_FOLDER + "\\" + LANGUAGE_FILE))
    return problems + not_new(env, case) + read_problems(env, case, calls, notes,
                                                         [LANGUAGE_FILE], temporary=True)


FALLBACK_FILES = {"HELP.DAT": (10 * KiB, 200 * KiB + 3), LANGUAGE_FILE: (64 * KiB, 384 * KiB)}
FALLBACKS = [
    (fallback_case, Case(FALLBACK_NAME, FALLBACK_FILES)),
    (held_fallback_case, Case(
        "system calls: QUILLFEN.LNG held sharing read and write, written in place: the "
        "fallback reading the checked temporary, the pack's file read once", FALLBACK_FILES)),
]


# --- the pack's disk gone while a fallback copies ------------------------------

PACK_GONE_AT_FALLBACK = 4 << 20
FALLBACK_LNG_SIZE = 256 << 20
# C:\ + 241 characters + \QUILLFEN.LNG: 257 characters, its temporary's 261.
LONG_FOLDER = "C:\\" + ("Quillfen-" * 27)[:241]


def mount_pack():
    """The pack's XFS mounted (again, after a shutdown): its mount point."""
    mount = os.environ["QLI_PACK_MOUNT"]
    if not os.path.ismount(mount):
        sh(["mount", "-t", "xfs", os.environ["QLI_PACK_DEVICE"], mount])
    return mount


def temp_folder(env):
    """The Unix path of the user's temporary folder (%TEMP%) of the prefix."""
    done = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=WAIT_SECONDS)
    text = done.stdout.decode("latin-1").strip().splitlines()[-1].strip()
    if text[:2].upper() != "C:":
        raise RuntimeError("%%TEMP%% is %r, not on C:" % text)
    return os.path.join(env.prefix, "drive_c", text[3:].replace("\\", "/"))


class Holder:
    """holder.exe beside the driver holding a file, sharing read and write,
    as a running Quillfen holds its language file."""

    def __init__(self, env, path):
        self.stop_file = os.path.join(env.scratch, "stop-holder")
        if os.path.exists(self.stop_file):
            os.remove(self.stop_file)
        self.out = env.log("holder.out")
        holder = os.path.join(os.path.dirname(env.driver), "holder.exe")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                ["wine", holder, "--share", "rw", "--timeout", "300", path,
                 "Z:" + self.stop_file.replace("/", "\\")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_SECONDS
        while b'"held"' not in read(self.out):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("holder.exe does not hold %s: %r" % (path, read(self.out)))
            time.sleep(0.02)

    def stop(self):
        write(self.stop_file, b"")
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def pack_gone_fallback(env, how, notes):
    """The pack on its own XFS (Y:), its QUILLFEN.LNG of 256 MiB, Quillfen's
    folder on C:. how: "in place" (holder.exe holds the old file sharing
    read and write, so that the rename is refused and the new file is
    written over the old one) or "direct" (a folder whose QUILLFEN.LNG has
    257 characters: its temporary would pass the limits, so the file is
    copied straight to its name). The pack's file system is shut down once
    the destination, or a new file in the user's temporary folder, has
    passed 4 MiB. Afterwards QUILLFEN.LNG is exactly the old file or
    exactly the new one, the box says which, and no temporary is left
    beside it or in the temporary folder."""
    if not os.environ.get("QLI_PACK_MOUNT") or not os.environ.get("QLI_PACK_DEVICE"):
        return [os.environ.get("QLI_PACK_ERROR", "no XFS for the pack")]
    mount = mount_pack()
    folder = "C:\\Quillfen" if how == "in place" else LONG_FOLDER
    program = os.path.join(env.prefix, "drive_c", folder[3:])
    pack = os.path.join(mount, "Pack")
    for path in (os.path.join(env.prefix, "drive_c", "Quillfen"),
                 os.path.join(env.prefix, "drive_c", LONG_FOLDER[3:]), pack):
        if os.path.isdir(path):
            shutil.rmtree(path)
    os.makedirs(program)
    os.makedirs(pack)
    old = random.Random("fallback gone|old").randbytes(300 * KiB + 5)
    block = random.Random("fallback gone|new").randbytes(1 << 20)
    new_size = FALLBACK_LNG_SIZE
    write(os.path.join(program, "quillfen.exe"), b"MZ not really Quillfen\r\n")
    destination = os.path.join(program, LANGUAGE_FILE)
    write(destination, old)
    shutil.copyfile(env.installer, os.path.join(pack, "langinst.exe"))
    with open(os.path.join(pack, LANGUAGE_FILE), "wb") as f:
        for _ in range(new_size // len(block)):
            f.write(block)
    sh(["sync", "-f", mount])
    temp = temp_folder(env)
    os.makedirs(temp, exist_ok=True)
    temp_before = set(os.listdir(temp))
    env.map_drive("y:", mount)
    env.wine(["reg", "add", REGISTRY_KEY, "/v", "EXE Path", "/t", "REG_SZ", "/d",
              folder + "\\quillfen.exe", "/f"])

    def watched():
        paths = [destination] + [os.path.join(temp, n) for n in os.listdir(temp)
                                 if n not in temp_before]
        for path in paths:
            try:
                size = os.stat(path).st_size
            except OSError:
                continue
            if size >= PACK_GONE_AT_FALLBACK and (path != destination or
                                                  size != len(old)):
                return path, size
        return None

    holder = Holder(env, folder + "\\" + LANGUAGE_FILE) if how == "in place" else None
    records, problems, shut = run_cutting_pack(env, mount, watched, 120, holder)
    if "at" not in shut:
        problems.append("nothing passed %d B: the pack's disk was never cut"
                        % PACK_GONE_AT_FALLBACK)
    elif shut["error"] != 0:
        problems.append("xfs_io shutdown of %s failed" % mount)
    else:
        notes.append("the pack's XFS shut down with %s at %d B of %d"
                     % (shut["at"][0], shut["at"][1], new_size))
    boxes = [r.get("text", "") for r in records if "box" in r]
    exits = [r["exit"] for r in records if "exit" in r]
    now = read(destination) if os.path.isfile(destination) else None
    whole_new = now is not None and len(now) == new_size and all(
        now[k:k + len(block)] == block for k in range(0, new_size, len(block)))
    if whole_new:
        state, wanted = "the new one", (SUCCESS, 0)
    elif now == old:
        state, wanted = "the old one", (LNG_FAILED, 4)
    else:
        state, wanted = ("none" if now is None else "%d B of neither" % len(now)), None
    notes.append("QUILLFEN.LNG afterwards: %s; boxes %r, exit %r"
                 % (state, [b[:40] for b in boxes], exits))
    if wanted is None:
        problems.append("QUILLFEN.LNG is %s, wanted exactly the old file or the new" % state)
    elif len(boxes) != 1 or not boxes[0].startswith(wanted[0]) or exits != [wanted[1]]:
        problems.append("QUILLFEN.LNG is %s, but the boxes say %r, exit %r"
                        % (state, [b[:40] for b in boxes], exits))
    left = [n for n in os.listdir(program) if n not in ("quillfen.exe", LANGUAGE_FILE)]
    left += ["%%TEMP%%\\%s" % n for n in sorted(set(os.listdir(temp)) - temp_before)]
    if left:
        problems.append("left behind: %r" % left)
    shutil.rmtree(program)
    return problems


PACK_GONE_FALLBACKS = [
    ("the pack's disk gone while QUILLFEN.LNG, held by a running Quillfen sharing read "
     "and write, is written in place: exactly the old file or the new, as the box says, "
     "no temporary left", "in place"),
    ("the pack's disk gone while QUILLFEN.LNG (257 characters) is copied directly: "
     "exactly the old file or the new, as the box says, no temporary left", "direct"),
]


# --- the run -----------------------------------------------------------------

def run_checks(env, checks):
    passed = failed = 0
    for name, check, case in checks:
        notes = []
        start = time.monotonic()
        try:
            env.ensure_mounted()
            problems = check(env, case, notes)
        except Exception as e:  # a broken case fails; the others still run
            problems = ["%s: %s" % (type(e).__name__, e)]
        took = time.monotonic() - start
        if problems:
            failed += 1
            print("FAIL %-80s %5.1f s" % (name, took))
        else:
            passed += 1
            print("ok   %-80s %5.1f s" % (name, took))
        for line in problems + notes:
            print("     " + line)
        sys.stdout.flush()
    return passed, failed


def main(argv):
    only = None
    if len(argv) == 2 and argv[0] == "-k":
        only = argv[1]
    elif argv:
        print(__doc__)
        return 2
    checks = [(c.name, power_round, c) for c in ROUNDS] + \
             [(c.name, order_case, c) for c in ORDER_CASES] + \
             [(PACK_GONE_NAME % (PACK_GONE_AT >> 20), pack_gone, None)] + \
             [(case.name, check, case) for check, case in FALLBACKS] + \
             [(name, pack_gone_fallback, how) for name, how in PACK_GONE_FALLBACKS]
    checks = [c for c in checks if not only or only in c[0]]
    passed, failed = run_checks(Env(), checks)
    print("%d passed, %d failed" % (passed, failed))
    sys.stdout.flush()
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
