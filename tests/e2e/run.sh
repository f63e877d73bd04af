#!/usr/bin/env bash
# End-to-end tests of the Windows program under Wine: a private Xvfb and
# scratch 32-bit prefixes, then the table of scenarios in scenarios.py (run as
# root) and the cases of user_scenarios.py (run as the ordinary user qli-e2e,
# made if missing, for whom Wine enforces the Unix rights), then, as that user,
# those of elevation_scenarios.py (the run started again with raised rights).
#
#   bash tests/e2e/run.sh [-k SUBSTRING] [-v]
#
# QLI_BUILD_DIR picks another build of langinst.exe, langinst-system-cp.exe and
# driver.exe, taken as it is (default build/win32, built with the win32
# preset first).
# QLI_E2E_JOBS sets how many cases run at a time (default 4).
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
qli_start_xvfb
# One prefix for each worker: the cases run in parallel, each worker with its
# own C: and D:.
jobs=${QLI_E2E_JOBS:-4}
prefixes=
for ((k = 0; k < jobs; k++)); do
  qli_make_prefix "$scratch/prefix$k"
  prefixes+=${prefixes:+:}$scratch/prefix$k
done
export QLI_PREFIXES=$prefixes
# The user's own prefix, made only when a case of it is to run.
users=
if /usr/bin/python3 "$here/user_scenarios.py" --any "$@" ||
   /usr/bin/python3 "$here/elevation_scenarios.py" --any "$@"; then
  users=1
  qli_user qli-e2e
  qli_at_exit "rm -rf '$scratch/user/prefix'"
  qli_user_env "$scratch/user"
fi

export QLI_INSTALLER=$build/langinst.exe
export QLI_INSTALLER_SYSTEM_CP=$build/tests/e2e/langinst-system-cp.exe
export QLI_DRIVER=$build/tests/e2e/driver.exe
export QLI_SCRATCH=$scratch
export QLI_E2E_DIR=$here

# One table's lines as they come, less its count, which is added up; a table
# that ends without its count counts as one failure. Through a file, which
# the Wine processes it starts may hold open after it ends, as they would a pipe.
passed=0
failed=0
suites=0
suite_pid=
# A table in the background does not get the terminal's SIGINT.
qli_at_exit '[ -z "$suite_pid" ] || kill "$suite_pid" 2>/dev/null'
suite() {
  local out=$scratch/suite$((++suites)).out count tests fails
  # Made before tail looks for it.
  : >"$out"
  /usr/bin/python3 "$@" >>"$out" &
  suite_pid=$!
  tail -n +1 -s 0.1 --pid="$suite_pid" -f "$out" |
    grep --line-buffered -Ev '^[0-9]+ passed, [0-9]+ failed$'
  wait "$suite_pid"
  suite_pid=
  count=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -n 1)
  if [ -z "$count" ]; then
    failed=$((failed + 1))
    return
  fi
  read -r tests _ fails _ <<<"$count"
  passed=$((passed + tests))
  failed=$((failed + fails))
}
suite "$here/scenarios.py" "$@"
[ -z "$users" ] || suite "$here/user_scenarios.py" "$@"
[ -z "$users" ] || suite "$here/elevation_scenarios.py" "$@"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] && status=0
finished=1
exit $status
