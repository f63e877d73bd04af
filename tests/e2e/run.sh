#!/usr/bin/env bash
# End-to-end tests of the Windows program under Wine: private Xvfbs and
# scratch 32-bit prefixes, then, side by side, each table with a display of
# its own: the scenarios in scenarios.py (run as root), the cases of
# user_scenarios.py (run as the ordinary user qli-e2e, made if missing, for
# whom Wine enforces the Unix rights) and, as that user in another prefix,
# those of elevation_scenarios.py (the run started again with raised rights).
#
#   bash tests/e2e/run.sh [-k SUBSTRING] [-v]
#
# QLI_BUILD_DIR picks another build of langinst.exe, langinst-system-cp.exe and
# driver.exe, taken as it is (default build/win32, built with the win32
# preset first).
# QLI_E2E_JOBS sets how many cases of scenarios.py run at a time (default:
# half the cores, at least 2 and at most 8).
# The last line is "N passed, M failed", counting both; the exit code is
# non-zero on any failure, including a Wine or Xvfb that does not start.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/e2e
source "$here/wine-env.sh"

finished=
qli_at_exit '[ -n "$finished" ] || echo "0 passed, 1 failed"'

qli_install_deps
/usr/bin/python3 -c "import pefile" 2>/dev/null || qli_die "/usr/bin/python3 with pefile is missing"

qli_win32_build langinst.exe tests/e2e/driver.exe tests/e2e/langinst-system-cp.exe
build=$QLI_WIN32_BUILD

qli_scratch scratch e2e
# The user passes through to its own folder in it, and sees nothing else.
chmod 711 "$scratch"
status=1
# The logs of a failed run stay for a look; the prefix goes either way.
qli_at_exit 'if [ "$status" -ne 0 ] && [ -d "$scratch/logs" ]; then rm -rf "$scratch"/prefix*; echo "e2e: logs kept in $scratch/logs" >&2; else rm -rf "$scratch"; fi'
# Drive E: of the case whose copy runs out of room. Mounted before the prefix
# starts, so that its processes are ended before the unmount. A refused mount
# fails that case, not the whole run.
qli_small_drive "$scratch/e"
# Code page 1252 for the runs, 932 for the ones that need double-byte names.
qli_locale ja_JP.UTF-8 2>/dev/null
qli_locale en_US.UTF-8 2>/dev/null
cores=$(nproc)
jobs=${QLI_E2E_JOBS:-$((cores / 2 < 2 ? 2 : cores / 2 > 8 ? 8 : cores / 2))}
case $jobs in
  '' | *[!0-9]* | 0) qli_die "QLI_E2E_JOBS must be a number of cases, 1 or more" ;;
esac

export QLI_INSTALLER=$build/langinst.exe
export QLI_INSTALLER_SYSTEM_CP=$build/tests/e2e/langinst-system-cp.exe
export QLI_DRIVER=$build/tests/e2e/driver.exe
export QLI_SCRATCH=$scratch
export QLI_E2E_DIR=$here

# The tables, side by side, each writing its lines to a file (which the Wine
# processes it starts may hold open after it ends, as they would a pipe).
table_outs=()
table_pids=()
table() { # DISPLAY USER_DIR SCRIPT [ARG...]: SCRIPT.py ARG... with the run's own
  local display=$1 user_dir=$2 out=$scratch/table${#table_outs[@]}.out
  shift 2
  local vars=(DISPLAY="$display")
  [ -z "$user_dir" ] ||
    vars+=(QLI_USER_DIR="$user_dir" QLI_USER_HOME="$user_dir/home" QLI_USER_PREFIX="$user_dir/prefix")
  # Made before tail looks for it.
  : >"$out"
  env "${vars[@]}" /usr/bin/python3 "$here/$1.py" "${@:2}" "${args[@]}" >>"$out" &
  table_outs+=("$out")
  table_pids+=($!)
}
# A table in the background does not get the terminal's SIGINT.
qli_at_exit '[ ${#table_pids[@]} -eq 0 ] || kill "${table_pids[@]}" 2>/dev/null'
args=("$@")

# scenarios.py first, whose first case takes longest: as root, with one
# prefix for each worker, so that the cases run in parallel, each worker with
# its own C: and D:.
qli_start_xvfb
prefixes=()
for ((k = 0; k < jobs; k++)); do
  prefixes+=("$scratch/prefix$k")
done
qli_make_prefixes "${prefixes[@]}"
export QLI_PREFIXES
QLI_PREFIXES=$(IFS=:; echo "${prefixes[*]}")
table "$DISPLAY" "" scenarios

# Then the user's tables: user_scenarios.py whole, and
# elevation_scenarios.py in up to three parts. Each has a prefix of the user's
# own, made only when a case of it is to run, and a display of its own, so
# that no other table's box takes the foreground from its own.
user_tables=()
! /usr/bin/python3 "$here/user_scenarios.py" --any "$@" || user_tables+=("user_scenarios")
if /usr/bin/python3 "$here/elevation_scenarios.py" --any "$@"; then
  parts=$((jobs / 2 < 1 ? 1 : jobs / 2 > 3 ? 3 : jobs / 2))
  for ((k = 0; k < parts; k++)); do
    user_tables+=("elevation_scenarios --part $k/$parts")
  done
fi
if [ ${#user_tables[@]} -gt 0 ]; then
  qli_user qli-e2e
  displays=()
  makers=()
  dirs=()
  for k in "${!user_tables[@]}"; do
    dirs+=("$scratch/user$k")
    qli_at_exit "rm -rf '$scratch/user$k/prefix'"
  done
  # Registered after their removal, so run before it.
  qli_user_stop_on_exit "${dirs[@]}"
  for k in "${!user_tables[@]}"; do
    qli_start_xvfb
    displays+=("$DISPLAY")
    (qli_user_env "$scratch/user$k") &
    makers+=($!)
  done
  for k in "${!user_tables[@]}"; do
    wait "${makers[$k]}" || qli_die "cannot set up $QLI_USER's prefix in $scratch/user$k (above)"
  done
  for k in "${!user_tables[@]}"; do
    # shellcheck disable=SC2086
    table "${displays[$k]}" "$scratch/user$k" ${user_tables[$k]}
  done
fi

# Their lines as they come, less their counts, which are added up; a table
# that ends without its count counts as one failure.
sleep infinity &
writing=$!
qli_at_exit "kill $writing 2>/dev/null"
tail -q -n +1 -s 0.1 --pid="$writing" -f "${table_outs[@]}" |
  grep --line-buffered -Ev '^[0-9]+ passed, [0-9]+ failed$' &
streaming=$!
wait "${table_pids[@]}"
table_pids=()
kill "$writing" 2>/dev/null
wait "$streaming"
passed=0
failed=0
for out in "${table_outs[@]}"; do
  count=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -n 1)
  if [ -z "$count" ]; then
    failed=$((failed + 1))
    continue
  fi
  read -r tests _ fails _ <<<"$count"
  passed=$((passed + tests))
  failed=$((failed + fails))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] && status=0
finished=1
exit $status
