#!/usr/bin/env bash
# Benchmark of the Windows program under Wine: size, start to first notice and
# a large copying run, each against a minimal program of ours (the floor).
# Not a test: it prints figures and fails only when a run goes wrong (a box
# missing or unexpected, a copy not done), never because a figure is high.
#
#   bench/run.sh [--runs N] [--exe PATH] [--no-diagnose]
#
#   --runs N        measured runs of each program, after one warm-up each;
#                   the programs alternate (installer, floor, installer, ...).
#                   At least 5; default 15.
#   --exe PATH      measure this langinst.exe instead of building the win32
#                   preset.
#   --no-diagnose   skip the diagnosis that follows the table: a round robin
#                   with floors without the installer's manifest and with it
#                   less Common Controls 6, and traced runs that split each
#                   run into phases.
#
# The floors carry the installer's manifest, so that they show the same
# themed box; the diagnosis gives what that box costs over a plain one.
#
# The copying floor places each file the way the installer does: a copy to a
# temporary name beside the destination, renamed over it. A second copying
# floor, one plain CopyFileA a file, shows what that safety costs; it has no
# target.
#
# Times are taken from outside by timer.exe, the same way for every program:
# from just before CreateProcessA to the moment a visible message box of the
# program is first seen; the box is then pressed OK. The floors and the timer
# are cross-built into build/bench/ (times.txt and the lists of the copying
# runs' file calls land there too). Wine runs in a scratch prefix and a
# private Xvfb, both removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/build/bench
RUNS=15
EXE=
DIAGNOSE=1
POLL_MS=1

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=${2:?--runs takes a number}; shift 2 ;;
    --exe) EXE=${2:?--exe takes a path}; shift 2 ;;
    --no-diagnose) DIAGNOSE=0; shift ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

mkdir -p "$OUT"
if [ -z "$EXE" ]; then
  say "building the installer (win32 preset)"
  (cd "$ROOT" && cmake --preset win32 >"$OUT/cmake-configure.log" 2>&1 &&
    cmake --build --preset win32 -j8 >"$OUT/cmake-build.log" 2>&1) ||
    die "the win32 build failed; see $OUT/cmake-configure.log and $OUT/cmake-build.log"
  EXE=$ROOT/build/win32/langinst.exe
fi
[ -f "$EXE" ] || die "no installer at $EXE"

CXX=i686-w64-mingw32-g++
WARN=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion
      -Wsign-conversion -Werror)
# The floors show the same themed box as the installer: they carry its
# manifest, whose Common Controls 6 dependency has a start-up cost of its own
# under Wine. The diagnosis adds the floor without a manifest and with the
# manifest less that dependency, to show that cost.
MANIFEST=$(dirname "$EXE")/langinst.manifest
[ -f "$MANIFEST" ] || die "no $MANIFEST beside the installer"
cp "$MANIFEST" "$OUT/full.manifest"
sed '/<dependency>/,/<\/dependency>/d' "$MANIFEST" >"$OUT/nocc6.manifest"
cmp -s "$OUT/full.manifest" "$OUT/nocc6.manifest" &&
  say "note: the installer's manifest has no <dependency> block"
for variant in full nocc6; do
  printf '#include <winuser.h>\nCREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST "%s"\n' \
    "$OUT/$variant.manifest" >"$OUT/$variant.rc"
  i686-w64-mingw32-windres "$OUT/$variant.rc" -O coff -o "$OUT/$variant.res.o" ||
    die "windres failed for $variant"
done

say "building the floors and the timer into $OUT"
floor() {  # OUTPUT SOURCE [RESOURCE [DEFINE...]]
  local output=$1 source=$2 resource=${3:-}
  shift 2
  if [ $# -gt 0 ]; then shift; fi
  "$CXX" "${WARN[@]}" "$@" -Os -static -mwindows -o "$OUT/$output.exe" \
    "$ROOT/bench/$source.cpp" ${resource:+"$OUT/$resource.res.o"} || die "cannot build $output"
}
floor floor_box floor_box full
floor floor_copy floor_copy full
floor floor_copy_plain floor_copy full -DFLOOR_PLAIN_COPY
floor floor_box_plain floor_box
floor floor_box_nocc6 floor_box nocc6
"$CXX" "${WARN[@]}" -Os -static -o "$OUT/timer.exe" "$ROOT/bench/timer.cpp" ||
  die "cannot build the timer"

# --- Wine -------------------------------------------------------------------

qli_locale en_US.UTF-8
qli_start_xvfb
# The prefix and every file the runs touch live in memory where the machine
# has a tmpfs: no disk write-back (of the prefix's 600 MB copy, or of the
# copies) runs behind the measurements. On a shared machine that write-back
# slowed the first minute of runs by half and more.
if [ -d /dev/shm ] && [ -w /dev/shm ] && WORK=$(mktemp -d /dev/shm/qli-bench.XXXXXX 2>/dev/null); then
  STORAGE="tmpfs ($WORK)"
else
  WORK=$(mktemp -d /tmp/qli-bench.XXXXXX)
  STORAGE="disk ($WORK)"
fi
qli_at_exit "WINEPREFIX='$WORK/prefix' wineserver -w 2>/dev/null; rm -rf '$WORK'"
say "making a Wine prefix in $WORK"
qli_make_prefix "$WORK/prefix"
# The traced runs show every call of the safe sequence, in kernel32 (where the
# programs import it from) or kernelbase (where Wine 8 forwards much of it).
relay=user32.MessageBoxA
for call in CopyFileA MoveFileExA GetFileAttributesA SetFileAttributesA DeleteFileA; do
  relay+=";kernel32.$call;kernelbase.$call"
done
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d "$relay" /f \
  >/dev/null 2>&1 || die "cannot set RelayInclude in the bench prefix"
[[ $STORAGE == disk* ]] && sync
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
cp "$OUT"/floor_box.exe "$OUT"/floor_copy.exe "$OUT"/floor_copy_plain.exe "$PACK/"
cp "$OUT"/floor_box_plain.exe "$OUT"/floor_box_nocc6.exe "$PACK/"
cp "$OUT/timer.exe" "$DRIVE/timer.exe"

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
line_file floor floor_box.exe
line_file inst_copy langinst.exe "${NAMES[@]}"
line_file floor_copy floor_copy.exe "${NAMES[@]}"
line_file floor_copy_plain floor_copy_plain.exe "${NAMES[@]}"
line_file floor_plain floor_box_plain.exe
line_file floor_nocc6 floor_box_nocc6.exe
export QLI_BENCH_DEST='C:\Quillfen\'

# Each run starts with none of the copies in place, so each does the same
# work: creating every destination file (and, the safe way, renaming each
# temporary file to it).
clear_copies() {
  find "$APP" -mindepth 1 ! -name quillfen.exe -delete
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

median() {  # [PRINTF-FORMAT]
  sort -n | awk -v f="${1:-%.1f}" '{v[NR] = $1} END {
    if (NR % 2) printf f, v[(NR + 1) / 2];
    else printf f, (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
low() { sort -n | head -n 1 | awk '{printf "%.1f", $1}'; }
high() { sort -n | tail -n 1 | awk '{printf "%.1f", $1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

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

# Median of the ratios of the runs paired by round.
pair_ratio() {  # TAG A B
  paste "$WORK/times.$1.$2" "$WORK/times.$1.$3" | awk '{print $1 / $2}' | median %.3f
}

stats() { local f=$WORK/times.$1.$2; echo "$(median <"$f") $(low <"$f") $(high <"$f")"; }

say "start to first notice: $RUNS alternating runs after a warm-up"
measure start inst floor
say "copying run: $RUNS alternating runs after a warm-up"
measure copy --check inst_copy floor_copy floor_copy_plain
if [ "$DIAGNOSE" = 1 ]; then
  say "diagnosis: the floor without the installer's manifest, and with it less Common Controls 6"
  measure diag floor_plain floor floor_nocc6 inst
fi

# --- Report -----------------------------------------------------------------

SIZE=$(stat -c %s "$EXE")
KIB=$(awk -v s="$SIZE" 'BEGIN {printf "%.1f", s / 1024}')
read -r i_med i_low i_high <<<"$(stats start inst)"
read -r f_med f_low f_high <<<"$(stats start floor)"
read -r ic_med ic_low ic_high <<<"$(stats copy inst_copy)"
read -r fc_med fc_low fc_high <<<"$(stats copy floor_copy)"
read -r fp_med fp_low fp_high <<<"$(stats copy floor_copy_plain)"
start_pairs=$(pair_ratio start inst floor)
copy_pairs=$(pair_ratio copy inst_copy floor_copy)
plain_pairs=$(pair_ratio copy inst_copy floor_copy_plain)
safety_pairs=$(pair_ratio copy floor_copy floor_copy_plain)
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t ? "met" : "MISSED")}'; }

# Every time, for a look at the spread.
for tag_name in start.inst start.floor copy.inst_copy copy.floor_copy copy.floor_copy_plain; do
  echo "$tag_name $(tr '\n' ' ' <"$WORK/times.$tag_name")"
done >"$OUT/times.txt"

echo
echo "Quillfen Language Installer benchmark, $(wine --version), $(date -u +%Y-%m-%dT%H:%MZ)"
echo "$RUNS alternating runs of each after one warm-up; times in ms, median [min-max];"
echo "Wine prefix and data on $STORAGE."
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "measure" "installer" "floor" "ratio" "of med" "of min" "target"
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "executable size" \
  "$SIZE B = $KIB KiB" "-" "-" "-" "-" \
  "< 256 KiB: $(awk -v s="$SIZE" 'BEGIN {print (s < 262144 ? "met" : "MISSED")}')"
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "start to first notice" \
  "$i_med [$i_low-$i_high]" "$f_med [$f_low-$f_high]" "$start_pairs" \
  "$(ratio "$i_med" "$f_med")" "$(ratio "$i_low" "$f_low")" "<= 1.10: $(verdict "$start_pairs" 1.10)"
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "copy 500x64KiB + 64MiB" \
  "$ic_med [$ic_low-$ic_high]" "$fc_med [$fc_low-$fc_high]" "$copy_pairs" \
  "$(ratio "$ic_med" "$fc_med")" "$(ratio "$ic_low" "$fc_low")" "<= 1.05: $(verdict "$copy_pairs" 1.05)"
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "copy, plain CopyFileA floor" \
  "$ic_med [$ic_low-$ic_high]" "$fp_med [$fp_low-$fp_high]" "$plain_pairs" \
  "$(ratio "$ic_med" "$fp_med")" "$(ratio "$ic_low" "$fp_low")" "none"
printf '%-30s %-22s %-22s %-6s %-6s %-6s %s\n' "  safe floor / plain floor" \
  "$fc_med [$fc_low-$fc_high]" "$fp_med [$fp_low-$fp_high]" "$safety_pairs" \
  "$(ratio "$fc_med" "$fp_med")" "$(ratio "$fc_low" "$fp_low")" "none"
echo "ratio: median over the rounds of installer / floor within the round, which"
echo "cancels slow drift in the machine's load (the target is judged on it); of med:"
echo "ratio of the two medians; of min: of the two fastest runs, the least disturbed."
echo "The copying floor places each file the installer's safe way (temporary copy,"
echo "renamed over the destination); the plain floor makes one CopyFileA a file."
echo "Its two rows give the price of that safety: the installer against it, and the"
echo "safe floor against it (in the installer's column there)."
cpu() { median <"$WORK/cpu.$1.$2"; }
echo "Processor time of the program itself, median (Wine counts it in 10 ms ticks;"
echo "wineserver's share is not in it): start $(cpu start inst) vs $(cpu start floor) ms,"
echo "copy $(cpu copy inst_copy) vs $(cpu copy floor_copy) ms (plain floor $(cpu copy floor_copy_plain) ms)."
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; every time in"
echo "$OUT/times.txt."

if [ "$DIAGNOSE" = 1 ]; then
  read -r d_med d_low d_high <<<"$(stats diag floor_plain)"
  read -r u_med u_low u_high <<<"$(stats diag floor)"
  read -r n_med n_low n_high <<<"$(stats diag floor_nocc6)"
  read -r j_med j_low j_high <<<"$(stats diag inst)"
  echo
  echo "Start-up gap: a round robin of its own ($RUNS rounds after a warm-up), ms; ratio as"
  echo "above, against the floor without a manifest of the same round."
  printf '%-46s %-24s %s\n' "program" "first box" "ratio"
  printf '%-46s %-24s %s\n' "floor without a manifest" "$d_med [$d_low-$d_high]" "1.000"
  printf '%-46s %-24s %s\n' "floor (the installer's manifest)" "$u_med [$u_low-$u_high]" \
    "$(pair_ratio diag floor floor_plain)"
  printf '%-46s %-24s %s\n' "floor, manifest less Common Controls 6" "$n_med [$n_low-$n_high]" \
    "$(pair_ratio diag floor_nocc6 floor_plain)"
  printf '%-46s %-24s %s\n' "installer" "$j_med [$j_low-$j_high]" "$(pair_ratio diag inst floor_plain)"

  # One time line per traced run: the timer's marks (+debugstr), the loader
  # (+loaddll) and the calls the prefix's RelayInclude names (+relay).
  traced() {  # CMD-NAME ROUND
    local log=$WORK/trace.$1.$2
    clear_copies
    (cd "$DRIVE" && WINEDEBUG=+timestamp,+pid,+loaddll,+debugstr,+relay \
      wine 'C:\timer.exe' "C:\\pack\\$1.cmd" 'C:\pack' >/dev/null 2>"$log" </dev/null) ||
      die "traced run of $1 failed"
    # create: CreateProcessA until the program's image is mapped; dlls: until
    # its entry point runs (imports and their start-up); own: its entry point
    # until MessageBoxA, of which copy runs from the first call placing a file
    # (the safe way: the test for a leftover temporary file) to the return of
    # the last CopyFileA or MoveFileExA; box: MessageBoxA until the timer sees
    # the box.
    LC_ALL=C awk -F: '
      { line = tolower($0) }
      line ~ /qli-bench: start/ { t0 = $1 }
      line ~ /qli-bench: box/ && !tb { tb = $1 }
      line ~ /trace:loaddll/ && line ~ /pack\\\\/ && !te { te = $1; pid = $2 }
      pid != "" && $2 == pid && line ~ /starting thread proc/ && !ts { ts = $1 }
      pid != "" && $2 == pid && line ~ /call user32\.messageboxa/ && !tm { tm = $1 }
      pid != "" && $2 == pid && !c1 && (line ~ /call [a-z0-9]+\.copyfilea\(/ ||
        line ~ /call [a-z0-9]+\.getfileattributesa\([0-9a-f]+ ".*~new"\)/) { c1 = $1 }
      pid != "" && $2 == pid && line ~ /ret  [a-z0-9]+\.(copyfilea|movefileexa)\(/ { c2 = $1 }
      END {
        if (!t0 || !te || !ts || !tm || !tb) { print "incomplete"; exit }
        printf "%.0f %.0f %.0f %.0f %.0f %.0f\n", (te - t0) * 1000, (ts - te) * 1000,
          (tm - ts) * 1000, (c1 ? (c2 - c1) * 1000 : 0), (tb - tm) * 1000, (tb - t0) * 1000
      }' "$log"
  }
  # The measured program is the first process to load a module from C:\pack.
  program_pid() { grep -a -m1 -F 'pack\\' "$1" | cut -d: -f2; }
  modules() {  # trace file: the modules the program loaded, one a line
    local pid
    pid=$(program_pid "$1")
    grep -a "^[0-9.]*:$pid:" "$1" | grep -a -o 'Loaded L"[^"]*"' | sed 's/.*\\//; s/"$//' |
      tr '[:upper:]' '[:lower:]' | sort -u
  }
  names=(inst floor inst_copy floor_copy floor_copy_plain)
  for name in "${names[@]}"; do : >"$WORK/phases.$name"; done
  for round in 1 2 3 4 5; do
    for name in "${names[@]}"; do
      traced "$name" "$round" >>"$WORK/phases.$name"
    done
  done
  column_median() {  # FILE COLUMN
    awk -v c="$2" '$1 != "incomplete" {print $c}' "$1" | sort -n |
      awk '{v[NR] = $1} END {if (NR) printf "%d", v[int((NR + 1) / 2)]; else printf "?"}'
  }
  echo
  echo "Where the time goes: traced runs (loader, debug strings, relay), median of 5, ms."
  echo "Tracing slows every phase; compare the rows, not with the table above."
  printf '%-16s %7s %7s %7s %7s %7s %7s\n' run create dlls own copy box total
  for name in "${names[@]}"; do
    printf '%-16s' "$name"
    for column in 1 2 3 4 5 6; do
      printf ' %7s' "$(column_median "$WORK/phases.$name" "$column")"
    done
    echo
  done
  echo "create: CreateProcessA to image mapped; dlls: to its entry point; own: entry"
  echo "point to MessageBoxA (copy: first file call to the last CopyFileA or"
  echo "MoveFileExA returned); box: MessageBoxA to the box seen visible."

  # Where the copy phase goes: the time inside each kind of file call.
  FILE_CALLS='GetFileAttributesA|SetFileAttributesA|DeleteFileA|CopyFileA|MoveFileExA'
  call_times() {  # TRACE: "NAME MS" a line, summed over the run's calls
    local pid
    pid=$(program_pid "$1")
    LC_ALL=C awk -F: -v pid="$pid" -v want="^($FILE_CALLS)$" '
      $2 != pid { next }
      match($0, /:Call [A-Za-z0-9_]+\.[A-Za-z0-9_]+\(/) {
        name = substr($0, RSTART + 6, RLENGTH - 7); sub(/.*\./, "", name)
        if (name ~ want) start = $1
        next
      }
      match($0, /:Ret  [A-Za-z0-9_]+\.[A-Za-z0-9_]+\(/) {
        name = substr($0, RSTART + 6, RLENGTH - 7); sub(/.*\./, "", name)
        if (name ~ want) total[name] += $1 - start
      }
      END { for (name in total) printf "%s %.0f\n", name, total[name] * 1000 }' "$1"
  }
  echo "Time inside the file calls of the traced copying runs, median of 5, ms:"
  for name in inst_copy floor_copy floor_copy_plain; do
    for round in 1 2 3 4 5; do call_times "$WORK/trace.$name.$round"; done |
      sort -k1,1 -k2,2n | awk '
        $1 != name { flush(); name = $1; n = 0 }
        { v[++n] = $2 }
        function flush() {
          if (n) { printf "%s%s %d", sep, name, v[int((n + 1) / 2)]; sep = ", " }
        }
        END { flush(); print "" }' | sed "s/^/  $name: /"
  done
  # grep finds nothing when the installer loads no more than the floor.
  extra=$(comm -13 <(modules "$WORK/trace.floor.1") <(modules "$WORK/trace.inst.1") |
    { grep -v -x -e langinst.exe -e floor_box.exe || true; } | tr '\n' ' ')
  echo "modules the installer loads and the floor does not: ${extra:-none}"

  # The installer and the copying floor must place the files with the same
  # calls: same functions, paths and flags, in the same order, with the same
  # results. The installer's own test that the registered program exists is
  # one of these calls too; it is set apart.
  file_calls() {  # TRACE: the program's file calls, "NAME(ARGUMENTS) = RESULT" a line
    local pid calls=$FILE_CALLS
    pid=$(program_pid "$1")
    # Buffer addresses differ from program to program: only the strings stay.
    grep -a "^[0-9.]*:$pid:" "$1" | LC_ALL=C sed -n -E \
      -e 's/.*:Call [A-Za-z0-9_]+\.('"$calls"')\((.*)\) ret=[0-9a-f]+$/\1(\2)/p' \
      -e 's/.*:Ret  [A-Za-z0-9_]+\.('"$calls"')\(\) retval=([0-9a-f]+) ret=[0-9a-f]+$/= \2/p' |
      LC_ALL=C sed -E 's/[0-9a-f]{8} "/"/g' |
      awk '/^= / { print (call != "" ? call : "?") " " $0; call = ""; next }
           { if (call != "") print call " = ?"; call = $0 }
           END { if (call != "") print call " = ?" }'
  }
  tally() {  # CALL-LIST: "N NAME, ..."
    sed 's/(.*//' "$1" | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep = ", "}'
  }
  file_calls "$WORK/trace.inst_copy.1" >"$WORK/calls.inst"
  grep -v -F 'GetFileAttributesA("C:\\Quillfen\\quillfen.exe")' "$WORK/calls.inst" \
    >"$OUT/filecalls.installer.txt" || true
  file_calls "$WORK/trace.floor_copy.1" >"$OUT/filecalls.floor.txt"
  file_calls "$WORK/trace.floor_copy_plain.1" >"$OUT/filecalls.plain.txt"
  apart=$(( $(wc -l <"$WORK/calls.inst") - $(wc -l <"$OUT/filecalls.installer.txt") ))
  calls=$(wc -l <"$OUT/filecalls.installer.txt")
  traced_all=1
  for call in GetFileAttributesA CopyFileA MoveFileExA; do
    grep -q "^$call(" "$OUT/filecalls.installer.txt" || traced_all=0
  done
  if [ "$traced_all" = 0 ]; then
    echo "file calls of the copying runs: the trace lacks GetFileAttributesA, CopyFileA or"
    echo "MoveFileExA ($(tally "$OUT/filecalls.installer.txt")): see $OUT/filecalls.*.txt"
  elif cmp -s "$OUT/filecalls.installer.txt" "$OUT/filecalls.floor.txt"; then
    echo "file calls of the installer and the copying floor: identical, results included"
    echo "($calls calls: $(tally "$OUT/filecalls.installer.txt"); from the relay trace);"
    echo "the installer's test of the registered program set apart: $apart call(s)."
  else
    echo "file calls of the installer and the copying floor DIFFER: see $OUT/filecalls.*.txt"
  fi
  echo "plain floor: $(tally "$OUT/filecalls.plain.txt")."
fi
