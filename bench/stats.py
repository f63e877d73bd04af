#!/usr/bin/python3
"""The benchmark's figures from the times bench/run.sh measured.

  stats.py table WORK OUT RUNS EXE WINE-VERSION STORAGE
      the table of the installer against its floors; every time into
      OUT/times.txt
  stats.py gap WORK RUNS
      the start-up gap of the diagnosis: the floors with and without the
      installer's manifest

WORK holds times.TAG.NAME and cpu.TAG.NAME, one figure (ms) a line, the
runs in round order.
"""

import datetime
import os
import statistics
import sys

SIZE_LIMIT = 262144
START_TARGET = 1.10
COPY_TARGET = 1.05


def figures(work, kind, tag, name):
    with open(os.path.join(work, "%s.%s.%s" % (kind, tag, name))) as f:
        return [float(v) for v in f.read().split()]


def times(work, tag, name):
    return figures(work, "times", tag, name)


def median(values):
    return statistics.median(values)


def spread(values):
    """median [min-max], in ms."""
    return "%.1f [%.1f-%.1f]" % (median(values), min(values), max(values))


def ratio(a, b):
    return "%.3f" % (a / b)


def paired(a, b):
    """Median over the rounds of a / b within the round: slow drift in the
    machine's load cancels."""
    if len(a) != len(b):
        raise ValueError("%d runs against %d" % (len(a), len(b)))
    return median([x / y for x, y in zip(a, b)])


def verdict(value, target):
    return "met" if value <= target else "MISSED"


ROW = "%-30s %-22s %-22s %-6s %-6s %-6s %s"


def comparison(label, a, b, target):
    """One row: a against b, with its target (None: none)."""
    pairs = paired(a, b)
    judged = "none" if target is None else "<= %.2f: %s" % (target, verdict(pairs, target))
    return ROW % (label, spread(a), spread(b), "%.3f" % pairs,
                  ratio(median(a), median(b)), ratio(min(a), min(b)), judged)


def table(work, out, runs, exe, wine, storage):
    names = [("start", "inst"), ("start", "floor"), ("copy", "inst_copy"),
             ("copy", "floor_copy"), ("copy", "floor_copy_plain")]
    # Every time as measured, for a look at the spread.
    with open(os.path.join(out, "times.txt"), "w") as f:
        for tag, name in names:
            with open(os.path.join(work, "times.%s.%s" % (tag, name))) as t:
                f.write("%s.%s %s\n" % (tag, name, " ".join(t.read().split()) + " "))
    inst, floor = times(work, "start", "inst"), times(work, "start", "floor")
    inst_copy, floor_copy, plain = (times(work, "copy", n)
                                    for n in ("inst_copy", "floor_copy", "floor_copy_plain"))
    size = os.path.getsize(exe)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%MZ")

    def cpu(tag, name):
        return "%.1f" % median(figures(work, "cpu", tag, name))

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print()
    print("Quillfen Language Installer benchmark, %s, %s" % (wine, now))
    print("%d alternating runs of each after one warm-up; times in ms, median [min-max];" % runs)
    print("Wine prefix and the files copied on %s." % storage)
    print(ROW % ("measure", "installer", "floor", "ratio", "of med", "of min", "target"))
    print(ROW % ("executable size", "%d B = %.1f KiB" % (size, size / 1024), "-", "-", "-", "-",
                 "< %d KiB: %s" % (SIZE_LIMIT // 1024,
                                   "met" if size < SIZE_LIMIT else "MISSED")))
    print(comparison("start to first notice", inst, floor, START_TARGET))
    if os.path.exists(os.path.join(work, "times.start.base")):
        print(comparison("  start, against the baseline", inst,
                         times(work, "start", "base"), None))
    print(comparison("copy 500x64KiB + 64MiB", inst_copy, floor_copy, COPY_TARGET))
    print(comparison("copy, plain CopyFileA floor", inst_copy, plain, None))
    print(comparison("  durable floor / plain floor", floor_copy, plain, None))
    print("ratio: median over the rounds of installer / floor within the round, which")
    print("cancels slow drift in the machine's load (the target is judged on it); of med:")
    print("ratio of the two medians; of min: of the two fastest runs, the least disturbed.")
    print("The copying floor places each file the installer's durable way (temporary copy,")
    print("flushed, renamed over the destination writing through); the plain floor makes")
    print("one CopyFileA a file. Its two rows give the price of that safety and")
    print("durability: the installer against it, and the durable floor against it (in the")
    print("installer's column there).")
    print("Processor time of the program itself, median (Wine counts it in 10 ms ticks;")
    print("wineserver's share is not in it): start %s vs %s ms,"
          % (cpu("start", "inst"), cpu("start", "floor")))
    print("copy %s vs %s ms (plain floor %s ms)."
          % (cpu("copy", "inst_copy"), cpu("copy", "floor_copy"),
             cpu("copy", "floor_copy_plain")))
    print("Load average at the end: %s on %d CPUs; every time in"
          % (load, len(os.sched_getaffinity(0))))
    print("%s." % os.path.join(out, "times.txt"))


def gap(work, runs):
    row = "%-46s %-24s %s"
    plain = times(work, "diag", "floor_plain")
    print()
    print("Start-up gap: a round robin of its own (%d rounds after a warm-up), ms; ratio as"
          % runs)
    print("above, against the floor without a manifest of the same round.")
    print(row % ("program", "first box", "ratio"))
    for label, name in (("floor without a manifest", "floor_plain"),
                        ("floor (the installer's manifest)", "floor"),
                        ("floor, manifest less Common Controls 6", "floor_nocc6"),
                        ("installer", "inst")):
        values = times(work, "diag", name)
        print(row % (label, spread(values), "%.3f" % paired(values, plain)))


def main(argv):
    if len(argv) == 8 and argv[1] == "table":
        table(argv[2], argv[3], int(argv[4]), argv[5], argv[6], argv[7])
        return 0
    if len(argv) == 4 and argv[1] == "gap":
        gap(argv[2], int(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
