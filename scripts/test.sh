#!/usr/bin/env bash
# Every test of the project, the suites side by side. Installs what it needs
# first (as root).
#
#   bash scripts/test.sh [SUITE...]
#
# SUITE, one or more of (default: all):
#   e2e         end-to-end tests of the Windows program under Wine, as root
#               and as an ordinary user
#   signing     signing and verifying a release
#   fuzz        the libFuzzer harnesses, QLI_FUZZ_SECONDS each (default 30)
#   sanitize    host unit tests under ASan and UBSan
#   durability  power loss and the order of the system calls
#   host        host unit tests
#   repro       two clean builds give the same langinst.exe
#   platform    the Windows layer against the real API
#   hardening   checks of the shipped binary
#
# The win32 build is made once, before the suites that run it, which take it
# as it is (QLI_BUILD_DIR; where it is set already, that build is taken and
# none made); the other suites build configurations of their own. QLI_JOBS
# suites run at a time (default: two thirds of the cores, at least 2), and
# the end-to-end suite runs QLI_E2E_JOBS cases at a time (default: half the
# cores, 2 to 8). Each suite's output goes to build/test-logs/SUITE.log; as a
# suite ends, a line gives its result, its time and its own count, and for a
# failed suite the last lines of its log. The last line is
# "N passed, M failed", counting suites; the exit code is 0 when none failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }

# Longest first, so that the suites that take longest start first.
all=(e2e signing fuzz sanitize durability host repro platform hardening)
declare -A run_with_win32=([e2e]=1 [signing]=1 [durability]=1 [platform]=1 [hardening]=1)

declare -A wanted=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
  esac
  if [[ " ${all[*]} " != *" $arg "* ]]; then
    echo "test: no suite $arg" >&2
    usage >&2
    exit 2
  fi
  wanted[$arg]=1
done
suites=()
for name in "${all[@]}"; do
  [ $# -eq 0 ] || [ -n "${wanted[$name]:-}" ] && suites+=("$name")
done

if ! bash scripts/install-deps.sh; then
  echo "test: dependencies missing"
  echo "0 passed, ${#suites[@]} failed"
  exit 1
fi

cores=$(nproc)
slots=${QLI_JOBS:-$((cores * 2 / 3 > 2 ? cores * 2 / 3 : 2))}
case $slots in
  '' | *[!0-9]* | 0) echo "test: QLI_JOBS must be a number of suites, 1 or more" >&2; exit 2 ;;
esac
logs=$top/build/test-logs
mkdir -p "$logs"

declare -A name_of=() started=()
running=0
passed=0
failed=0
failures=()

start() { # NAME COMMAND...
  local name=$1; shift
  setsid "$@" >"$logs/$name.log" 2>&1 </dev/null &
  name_of[$!]=$name
  started[$name]=$SECONDS
  running=$((running + 1))
}

# A suite started: in a session of its own, so that an interrupt ends it
# whole, Wine and all, while its own exit steps clean up.
launch() { # NAME
  local host='cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$2" >/dev/null &&
    ctest --preset "$1" -j"$2"'
  case $1 in
    host) start host bash -c "$host" _ host "$cores" ;;
    sanitize) start sanitize bash -c "$host" _ host-sanitize "$cores" ;;
    e2e) start e2e bash tests/e2e/run.sh ;;
    signing) start signing bash tests/signing/run.sh ;;
    durability) start durability bash tests/durability/run.sh ;;
    platform) start platform bash tests/platform/run.sh ;;
    hardening) start hardening bash tests/hardening/run.sh ;;
    repro) start repro bash tests/repro/check.sh ;;
    fuzz) start fuzz bash tests/fuzz/run.sh "${QLI_FUZZ_SECONDS:-30}" ;;
  esac
}

# A suite's own closing count: its "N passed, M failed", or ctest's line.
count_of() {
  grep -E '^[0-9]+ passed, [0-9]+ failed$|tests passed, [0-9]+ tests failed out of' "$1" |
    tail -n 1
}

report() { # NAME STATUS
  local name=$1 status=$2 took=$((SECONDS - ${started[$1]}))
  local log=$logs/$name.log count
  count=$(count_of "$log")
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'ok      %-11s %4d s  %s\n' "$name" "$took" "$count"
  else
    failed=$((failed + 1))
    failures+=("$name")
    printf 'FAILED  %-11s %4d s  %s\n' "$name" "$took" "${count:-exit $status}"
    echo "        the last lines of ${log#"$top"/}:"
    tail -n 30 "$log" | sed 's/^/        | /'
  fi
}

not_run() { # NAME WHY
  failed=$((failed + 1))
  failures+=("$1")
  printf 'FAILED  %-11s not run: %s\n' "$1" "$2"
}

# An interrupt ends every suite still running, each cleaning up after itself.
stop_all() {
  local pid
  for pid in "${!name_of[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
  done
  wait
  echo "test: interrupted"
  echo "$passed passed, $((${#suites[@]} - passed)) failed"
  exit 130
}
trap stop_all INT TERM

# The win32 build, once, for every suite that runs it.
win32=pending
need_win32=
for name in "${suites[@]}"; do
  [ -z "${run_with_win32[$name]:-}" ] || need_win32=1
done
if [ -z "$need_win32" ]; then
  win32=
elif [ -n "${QLI_BUILD_DIR:-}" ]; then
  win32=ok
  echo "test: the win32 build in $QLI_BUILD_DIR, taken as it is"
else
  export QLI_BUILD_DIR=$top/build/win32
  start win32-build bash -c 'cmake --preset win32 && cmake --build --preset win32 -j"$1"' _ "$cores"
fi

echo "test: ${#suites[@]} suites, $slots at a time on $cores cores; logs in ${logs#"$top"/}/"
pending=("${suites[@]}")
while [ ${#pending[@]} -gt 0 ] || [ "$running" -gt 0 ]; do
  rest=()
  for name in "${pending[@]}"; do
    if [ -n "${run_with_win32[$name]:-}" ] && [ "$win32" = pending ] ||
       [ "$running" -ge "$slots" ]; then
      rest+=("$name")
    elif [ -n "${run_with_win32[$name]:-}" ] && [ "$win32" = failed ]; then
      not_run "$name" "the win32 build failed"
    else
      launch "$name"
    fi
  done
  pending=("${rest[@]}")
  [ "$running" -gt 0 ] || continue
  wait -n -p done_pid
  status=$?
  name=${name_of[$done_pid]}
  unset "name_of[$done_pid]"
  running=$((running - 1))
  if [ "$name" = win32-build ]; then
    if [ "$status" -eq 0 ]; then
      win32=ok
      printf 'built   %-11s %4d s\n' win32 $((SECONDS - ${started[$name]}))
    else
      win32=failed
      echo "FAILED  the win32 build; the last lines of ${logs#"$top"/}/win32-build.log:"
      tail -n 30 "$logs/win32-build.log" | sed 's/^/        | /'
    fi
  else
    report "$name" "$status"
  fi
done

[ ${#failures[@]} -eq 0 ] || echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
