#!/usr/bin/env bash
# End-to-end tests of the Windows program under Wine: a private Xvfb and a
# scratch 32-bit prefix, then the table of scenarios in scenarios.py.
#
#   bash tests/e2e/run.sh [-k SUBSTRING] [-v]
#
# QLI_BUILD_DIR picks another build of langinst.exe, langinst-system-cp.exe and
# driver.exe, taken as it is (default build/win32, built with the win32
# preset first).
# QLI_E2E_JOBS sets how many cases run at a time (default 4).
# The last line is "N passed, M failed"; the exit code is non-zero on any
# failure, including a Wine or Xvfb that does not start.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/e2e
source "$here/wine-env.sh"

finished=
qli_at_exit '[ -n "$finished" ] || echo "0 passed, 1 failed"'

qli_install_deps
/usr/bin/python3 -c "import pefile" 2>/dev/null || qli_die "/usr/bin/python3 with pefile is missing"

build=${QLI_BUILD_DIR:-$top/build/win32}
if [ -z "${QLI_BUILD_DIR:-}" ]; then
  # Brought up to date every time, so that no stale program is tested.
  log=$(cd "$top" && { cmake --preset win32 && cmake --build --preset win32 -j"$(nproc)"; } 2>&1) ||
    { tail -n 30 <<<"$log" >&2; qli_die "the win32 build failed"; }
elif [ ! -f "$build/langinst.exe" ] || [ ! -f "$build/tests/e2e/driver.exe" ] ||
     [ ! -f "$build/tests/e2e/langinst-system-cp.exe" ]; then
  qli_die "no langinst.exe, tests/e2e/driver.exe or tests/e2e/langinst-system-cp.exe in $build"
fi

qli_stale_mounts
scratch=$(mktemp -d /tmp/qli-e2e.XXXXXX)
echo $$ >"$scratch/pid"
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

export QLI_INSTALLER=$build/langinst.exe
export QLI_INSTALLER_SYSTEM_CP=$build/tests/e2e/langinst-system-cp.exe
export QLI_DRIVER=$build/tests/e2e/driver.exe
export QLI_SCRATCH=$scratch
export QLI_E2E_DIR=$here

status=0
/usr/bin/python3 "$here/scenarios.py" "$@" || status=$?
finished=1
exit $status
