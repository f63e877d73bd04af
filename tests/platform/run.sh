#!/usr/bin/env bash
# The Windows layer on its own against the real API: win32_platform_test.exe
# under Wine, in a scratch 32-bit prefix with an Xvfb of its own (for the
# message box), its lines passed through.
#
#   bash tests/platform/run.sh
#
# QLI_BUILD_DIR takes the program from another build as it is (default
# build/win32, brought up to date with the win32 preset first). The last line
# is "N passed, M failed"; the exit code is non-zero on any failure, a Wine or
# Xvfb that does not start and a program that crashes or hangs included.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/e2e/wine-env.sh
source "$top/tests/e2e/wine-env.sh"

finished=
qli_at_exit '[ -n "$finished" ] || echo "0 passed, 1 failed"'

qli_install_deps
qli_win32_build tests/platform/win32_platform_test.exe
build=$QLI_WIN32_BUILD
program=$build/tests/platform/win32_platform_test.exe

qli_scratch scratch platform
qli_at_exit "rm -rf '$scratch'"
# The user passes through to its own folder in it.
chmod 711 "$scratch"
# Code page 932, so that the lead-byte check has lead bytes to find.
qli_locale ja_JP.UTF-8 2>/dev/null
qli_start_xvfb
# An ordinary user, the end-to-end suite's, whose template prefix serves
# both: run as root, Wine opens a read-only file for writing.
qli_user qli-e2e
qli_user_env "$scratch/user"
cp "$program" "$QLI_USER_PREFIX/drive_c/win32_platform_test.exe" ||
  qli_die "cannot copy the program into the prefix"
# Links for the final-path checks, made on the Unix side: Wine 8's
# CreateSymbolicLinkA answers TRUE and makes nothing, while a Unix symlink
# in a drive is a link to Windows programs. to-deep leads to a folder whose
# final path passes MAX_PATH, as a junction's may.
links=$QLI_USER_PREFIX/drive_c/qli-links
{ mkdir -p "$links/folder" && echo inner >"$links/folder/inner.txt" &&
  echo target >"$links/file.txt" && ln -s folder "$links/to-folder" &&
  ln -s file.txt "$links/to-file" && ln -s /tmp "$links/to-tmp" &&
  deep=$(printf 'd%.0s' {1..100})/$(printf 'e%.0s' {1..100})/$(printf 'f%.0s' {1..60}) &&
  mkdir -p "$links/$deep" && echo deep >"$links/$deep/inner.txt" &&
  ln -s "$deep" "$links/to-deep" &&
  chown -R -h "$QLI_USER:" "$links"; } || qli_die "cannot make the links in $links"

# The arguments are the ones its command-line check expects. Output into
# files: Wine's helper processes would hold a pipe open. The guard ends a
# run that hangs (a box nobody dismisses); generous, for a busy machine.
# +exec: ShellExecuteEx's trace of the verb, the mask and the owner window.
status=0
(WINEDEBUG=+exec qli_user_run timeout 300 wine 'C:\win32_platform_test.exe' alpha "two words" \
   >"$scratch/out" 2>"$scratch/err") || status=$?
tr -d '\r' <"$scratch/out" | grep -v '^[0-9]* passed, [0-9]* failed$'
passed=$(grep -c '^PASS ' "$scratch/out")
failed=$(grep -c '^FAIL ' "$scratch/out")
summary=$(tr -d '\r' <"$scratch/out" | grep -c '^[0-9]* passed, [0-9]* failed$')
if [ "$summary" -ne 1 ] || { [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; } ||
   { [ "$status" -eq 0 ] && [ "$failed" -ne 0 ]; }; then
  echo "FAIL the program ran to its end and its exit code matches its report: exit code $status"
  tail -n 20 "$scratch/err" | sed 's/^/  /'
  failed=$((failed + 1))
fi
# The elevated start's owner is the window the program made (named in its
# check), passed with SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI and the
# verb "runas"; under Wine that verb is a plain start, so nothing else tells.
owner=$(tr -d '\r' <"$scratch/out" |
  sed -n 's/^PASS elevation: a start owned by a window of ours (hwnd \([0-9A-F]\{8\}\)).*/\1/p')
start="mask=0x00000440 hwnd=$owner verb=L\"runas\" file=L\"C:\\\\windows\\\\system32\\\\cmd.exe\""
name="elevation: ShellExecuteEx told the verb runas, the mask 0x440 and the owner window"
if [ -n "$owner" ] && [ "$owner" != 00000000 ] && grep -aqF "$start" "$scratch/err"; then
  echo "PASS $name"
  passed=$((passed + 1))
else
  echo "FAIL $name: owner \"$owner\"; Wine's trace of the start:"
  grep -a 'SHELL_execute mask=' "$scratch/err" | sed 's/^/  /'
  failed=$((failed + 1))
fi
finished=1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
