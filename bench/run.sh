#!/usr/bin/env bash
# Benchmark of the Windows program under Wine: size, start to first notice and
# a large copying run, each against a minimal program of ours (the floor).
# Not a test: it prints figures and fails only when a run goes wrong (a box
# missing or unexpected, a copy not done), never because a figure is high.
#
#   bench/run.sh [--runs N] [--exe PATH] [--baseline PATH] [--build DIR]
#                [--diagnose]
#
#   --runs N        measured runs of each program, after one warm-up each;
#                   the programs alternate (installer, floor, installer, ...).
#                   At least 5; default 15.
#   --exe PATH      measure this langinst.exe against the floors, in place of
#                   the one the build gives.
#   --baseline PATH another langinst.exe (an earlier build, say) timed in the
#                   same start round robin, so that what the change costs at
#                   start shows apart from the machine's swings: one more row.
#   --build DIR     take the installer, the floors and the timer from this
#                   Windows build folder (configured as the win32 preset is
#                   where it is not yet), in place of the win32 preset's
#                   build/win32; the results and the runs' files then go to
#                   DIR/bench-results in place of build/bench.
#   --diagnose      follow the table with a diagnosis: a round robin with
#                   floors without the installer's manifest and with it less
#                   Common Controls 6, and traced runs that split each run
#                   into phases, time the file calls and compare the
#                   installer's file calls with the copying floor's.
#
# The floors carry the installer's manifest, so that they show the same
# themed box; the diagnosis gives what that box costs over a plain one.
#
# The copying floor places each file the way the installer does: a copy to a
# temporary name beside the destination, flushed to the disk, renamed over it
# with a write-through rename. A second copying floor, one plain CopyFileA a
# file, shows what that safety and durability cost; it has no target.
#
# Times are taken from outside by timer.exe, the same way for every program:
# from just before CreateProcessA to the moment a visible message box of the
# program is first seen; the box is then pressed OK. The floors and the timer
# are targets of the win32 preset (build/win32/bench/); times.txt and the
# lists of the copying runs' file calls land in build/bench/. Wine runs in a
# scratch prefix and a private Xvfb, both removed on exit. The prefix and the
# files the runs read and write lie in a folder made under build/bench (or
# DIR/bench-results), which must be on a disk: on a tmpfs a flush costs
# nothing, and the runs would not show what durability costs. The figures and
# the traces are read by bench/stats.py and bench/traces.py (Debian's
# /usr/bin/python3).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/build/bench
RUNS=15
EXE=
BASELINE=
BUILD=
DIAGNOSE=0
POLL_MS=1

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=${2:?--runs takes a number}; shift 2 ;;
    --exe) EXE=${2:?--exe takes a path}; shift 2 ;;
    --baseline) BASELINE=${2:?--baseline takes a path}; shift 2 ;;
    --build) BUILD=${2:?--build takes a folder}; shift 2 ;;
    --diagnose) DIAGNOSE=1; shift ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $RUNS in
  ''|*[!0-9]*) echo "bench: --runs takes a number" >&2; exit 2 ;;
esac
[ "$RUNS" -ge 5 ] || { echo "bench: --runs must be at least 5" >&2; exit 2; }

# shellcheck source=../tests/e2e/wine-env.sh
source "$ROOT/tests/e2e/wine-env.sh"

say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

qli_install_deps

# --- Programs ---------------------------------------------------------------

# The installer, the floors and the timer are targets of the Windows build
# (bench/CMakeLists.txt), brought up to date here; --exe measures another
# installer against the same floors.
if [ -z "$BUILD" ]; then
  mkdir -p "$OUT"
  say "building the win32 preset: the installer, the floors and the timer"
  (cd "$ROOT" && cmake --preset win32 >"$OUT/cmake-configure.log" 2>&1 &&
    cmake --build --preset win32 -j"$(nproc)" >"$OUT/cmake-build.log" 2>&1) ||
    die "the win32 build failed; see $OUT/cmake-configure.log and $OUT/cmake-build.log"
  BUILD=$ROOT/build/win32
else
  mkdir -p "$BUILD"
  BUILD=$(cd "$BUILD" && pwd)
  OUT=$BUILD/bench-results
  mkdir -p "$OUT"
  say "building $BUILD: the installer, the floors and the timer"
  configure=(true)
  [ -f "$BUILD/CMakeCache.txt" ] ||
    configure=(cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=MinSizeRel
      "-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/mingw-i686.cmake")
  ("${configure[@]}" >"$OUT/cmake-configure.log" 2>&1 &&
    cmake --build "$BUILD" -j"$(nproc)" >"$OUT/cmake-build.log" 2>&1) ||
    die "the build in $BUILD failed; see $OUT/cmake-configure.log and $OUT/cmake-build.log"
fi
EXE=${EXE:-$BUILD/langinst.exe}
[ -f "$EXE" ] || die "no installer at $EXE"
[ -z "$BASELINE" ] || [ -f "$BASELINE" ] || die "no baseline installer at $BASELINE"
PROGRAMS=$BUILD/bench

# --- Wine -------------------------------------------------------------------

qli_locale en_US.UTF-8
qli_start_xvfb
# The prefix and every file the runs touch lie on the disk of the results
# folder, chosen here rather than /tmp, which may be a tmpfs: there a flush
# costs nothing and the durable copy would look as cheap as the plain one.
# The write-back of what is set up here (the prefix's copy, the pack) is
# waited for before the first run, and each run's before the next
# (clear_copies).
on_disk() {  # DIR: its file system's type, or fail where it is in memory
  local type
  type=$(stat -f -c %T "$1") || die "cannot tell the file system of $1"
  case $type in
    tmpfs|ramfs)
      die "$1 is on a $type, where a flush costs nothing: give --build a folder on a disk" ;;
  esac
  echo "$type"
}
WORK=$(mktemp -d "$OUT/work.XXXXXX") || die "cannot make a folder in $OUT"
qli_at_exit "WINEPREFIX='$WORK/prefix' wineserver -w 2>/dev/null; rm -rf '$WORK'"
STORAGE=$(on_disk "$WORK") || exit 1
STORAGE+=" on $(df --output=source "$WORK" | tail -n 1) ($WORK)"
say "making a Wine prefix in $WORK"
qli_make_prefix "$WORK/prefix"
# The traced runs show every call of the durable sequence, in kernel32 (where
# the programs import it from) or kernelbase (where Wine 8 forwards much of
# it); bench/traces.py keeps of CloseHandle the closes of files CreateFileA
# opened.
relay=user32.MessageBoxA
for call in CopyFileA MoveFileExA GetFileAttributesA SetFileAttributesA DeleteFileA \
  CreateFileA FlushFileBuffers CloseHandle; do
  relay+=";kernel32.$call;kernelbase.$call"
done
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d "$relay" /f \
  >/dev/null 2>&1 || die "cannot set RelayInclude in the bench prefix"
DRIVE=$WINEPREFIX/drive_c
PACK=$DRIVE/pack            # the installer's folder: C:\pack
APP=$DRIVE/Quillfen         # the registered program's folder: C:\Quillfen
mkdir -p "$PACK" "$APP"
printf 'MZ' >"$APP/quillfen.exe"

body=$WORK/app.reg
cat >"$body" <<'EOF'
[HKEY_CURRENT_USER\Software\Omvek\Quillfen]
"EXE Path"="C:\\Quillfen\\quillfen.exe"
EOF
qli_reg_apply "$body"

cp "$EXE" "$PACK/langinst.exe"
[ -z "$BASELINE" ] || cp "$BASELINE" "$PACK/baseline.exe"
for floor in floor_box floor_copy floor_copy_plain floor_box_plain floor_box_nocc6; do
  cp "$PROGRAMS/$floor.exe" "$PACK/" || die "no $PROGRAMS/$floor.exe"
done
cp "$PROGRAMS/timer.exe" "$DRIVE/timer.exe" || die "no $PROGRAMS/timer.exe"

say "writing 500 files of 64 KiB and one of 64 MiB"
head -c 4096 /dev/urandom >"$PACK/QUILLFEN.LNG"
NAMES=()
for ((i = 0; i < 500; i++)); do
  name=$(printf 'f%03d.dat' "$i")
  NAMES+=("$name")
done
head -c $((500 * 65536)) /dev/urandom | split -b 65536 -a 3 -d - "$PACK/f" &&
  for ((i = 0; i < 500; i++)); do
    mv "$PACK/$(printf 'f%03d' "$i")" "$PACK/$(printf 'f%03d.dat' "$i")"
  done
head -c $((64 * 1048576)) /dev/urandom >"$PACK/big.dat"
NAMES+=(big.dat)
on_disk "$APP" >/dev/null || exit 1
sync -f "$WORK"

# One command line per program, in a file the timer reads.
line_file() {  # NAME PROGRAM [ARGS...]
  local name=$1 program=$2
  shift 2
  local line="C:\\pack\\$program"
  [ $# -gt 0 ] && line+=" $*"
  [ ${#line} -lt 32767 ] || die "command line for $program is ${#line} characters"
  printf '%s\r\n' "$line" >"$PACK/$name.cmd"
}
line_file inst langinst.exe
line_file base baseline.exe
line_file floor floor_box.exe
line_file inst_copy langinst.exe "${NAMES[@]}"
line_file floor_copy floor_copy.exe "${NAMES[@]}"
line_file floor_copy_plain floor_copy_plain.exe "${NAMES[@]}"
line_file floor_plain floor_box_plain.exe
line_file floor_nocc6 floor_box_nocc6.exe
export QLI_BENCH_DEST='C:\Quillfen\'

# Each run starts with none of the copies in place, so each does the same
# work: creating every destination file (and, the durable way, flushing each
# temporary file and renaming it to it), and with nothing of the last run left to write: the
# plain copy's data, which nothing flushed, would be written back behind the
# next run.
clear_copies() {
  find "$APP" -mindepth 1 ! -name quillfen.exe -delete
  sync -f "$APP"
}

EXPECT_TEXT='QUILLFEN.LNG was successfully installed'

# One timed run; prints the milliseconds from start to the final box, and the
# program's own processor time.
timed() {  # CMD-NAME
  local result
  clear_copies
  result=$(cd "$DRIVE" && wine 'C:\timer.exe' --poll-ms "$POLL_MS" \
    "C:\\pack\\$1.cmd" 'C:\pack' 2>>"$WORK/wine.log" </dev/null | tr -d '\r') ||
    die "timer failed for $1: $result"
  [[ $result == *"boxes=1 "*"exit=0 "*"text=\"$EXPECT_TEXT\""* ]] ||
    die "$1 did not end in exactly one success box: $result"
  [[ $result =~ last_ms=([0-9.]+).*cpu_ms=([0-9.-]+) ]] || die "no times in: $result"
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

check_copies() {  # after a copying run
  local count big
  count=$(find "$APP" -name 'f*.dat' -size 64k | wc -l)
  big=$(stat -c %s "$APP/big.dat" 2>/dev/null || echo 0)
  if [ "$count" -ne 500 ] || [ "$big" -ne $((64 * 1048576)) ] || [ ! -f "$APP/QUILLFEN.LNG" ]; then
    die "$1 left $count small files and big.dat of $big bytes"
  fi
  if ! cmp -s "$PACK/big.dat" "$APP/big.dat" || ! cmp -s "$PACK/f499.dat" "$APP/f499.dat"; then
    die "$1 left copies that differ from their sources"
  fi
  local left
  left=$(find "$APP" -name '*~new' | wc -l)
  [ "$left" -eq 0 ] || die "$1 left $left temporary files behind"
}

# Round robin over the given command names: one warm-up of each, then RUNS
# rounds. Times land in $WORK/times.TAG.NAME, one a line, processor times in
# $WORK/cpu.TAG.NAME.
measure() {  # TAG [--check] NAME...
  local tag=$1 check=0
  shift
  if [ "$1" = --check ]; then check=1; shift; fi
  local round name out t c
  for name in "$@"; do : >"$WORK/times.$tag.$name"; : >"$WORK/cpu.$tag.$name"; done
  for ((round = 0; round <= RUNS; round++)); do
    for name in "$@"; do
      out=$(timed "$name")
      read -r t c <<<"$out"
      if [ $check = 1 ]; then check_copies "$name"; fi
      if [ $round -gt 0 ]; then
        echo "$t" >>"$WORK/times.$tag.$name"
        echo "$c" >>"$WORK/cpu.$tag.$name"
      fi
    done
  done
  for name in "$@"; do
    [ "$(wc -l <"$WORK/times.$tag.$name")" -eq "$RUNS" ] || die "runs of $name missing"
  done
}

say "start to first notice: $RUNS alternating runs after a warm-up"
if [ -n "$BASELINE" ]; then
  measure start inst floor base
else
  measure start inst floor
fi
say "copying run: $RUNS alternating runs after a warm-up"
measure copy --check inst_copy floor_copy floor_copy_plain
if [ "$DIAGNOSE" = 1 ]; then
  say "diagnosis: the floor without the installer's manifest, and with it less Common Controls 6"
  measure diag floor_plain floor floor_nocc6 inst
fi

# --- Report -----------------------------------------------------------------

/usr/bin/python3 "$ROOT/bench/stats.py" table "$WORK" "$OUT" "$RUNS" "$EXE" \
  "$(wine --version)" "$STORAGE"

if [ "$DIAGNOSE" = 1 ]; then
  /usr/bin/python3 "$ROOT/bench/stats.py" gap "$WORK" "$RUNS"

  # One trace per run: the timer's marks (+debugstr), the loader (+loaddll)
  # and the calls the prefix's RelayInclude names (+relay).
  traced() {  # CMD-NAME ROUND
    clear_copies
    (cd "$DRIVE" && WINEDEBUG=+timestamp,+pid,+loaddll,+debugstr,+relay \
      wine 'C:\timer.exe' "C:\\pack\\$1.cmd" 'C:\pack' >/dev/null 2>"$WORK/trace.$1.$2" </dev/null) ||
      die "traced run of $1 failed"
  }
  rounds=5
  for ((round = 1; round <= rounds; round++)); do
    for name in inst floor inst_copy floor_copy floor_copy_plain; do
      traced "$name" "$round"
    done
  done
  /usr/bin/python3 "$ROOT/bench/traces.py" "$WORK" "$OUT" "$rounds" 'C:\Quillfen\quillfen.exe'
fi
