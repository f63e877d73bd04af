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
# The calls by handle's fixtures: links to a file, to a folder and to
# nothing, a file of 5 GiB and 3 bytes that takes no room, via, a link to
# real, and stay, a folder. When the program asks (NAME.request), the watcher
# below re-points via at another ("via"), or renames stay away to stay-away
# and puts a link to elsewhere in its place ("swap"), and answers NAME.done.
handles=$QLI_USER_PREFIX/drive_c/qli-handles
{ mkdir -p "$handles/real" "$handles/another" "$handles/stay" "$handles/elsewhere" &&
  printf 'plain\n' >"$handles/plain.txt" &&
  printf 'victim\n' >"$handles/victim.txt" && ln -s plain.txt "$handles/to-plain" &&
  ln -s victim.txt "$handles/to-victim" && ln -s missing.txt "$handles/dangling" &&
  ln -s real "$handles/to-folder" && ln -s real "$handles/via" &&
  truncate -s $((5 * 1024 * 1024 * 1024 + 3)) "$handles/big.bin" &&
  chown -R -h "$QLI_USER:" "$handles"; } || qli_die "cannot make the fixtures in $handles"
(
  asked=
  for _ in $(seq 1 1200); do
    if [ -e "$handles/via.request" ] && [[ $asked != *via* ]]; then
      ln -sfn another "$handles/via" && chown -h "$QLI_USER:" "$handles/via" &&
        touch "$handles/via.done"
      asked+=via
    fi
    if [ -e "$handles/swap.request" ] && [[ $asked != *swap* ]]; then
      mv "$handles/stay" "$handles/stay-away" && ln -s elsewhere "$handles/stay" &&
        chown -h "$QLI_USER:" "$handles/stay" && touch "$handles/swap.done"
      asked+=swap
    fi
    [[ $asked == *via*swap* ]] && exit
    sleep 0.1
  done
) &
watcher=$!
qli_at_exit "kill $watcher 2>/dev/null; wait $watcher 2>/dev/null"
# A drive of 1 MiB as Q:, and what statvfs says is free there.
qli_small_drive "$scratch/small"
small_free=
if [ -n "${QLI_SMALL_DRIVE:-}" ]; then
  chown "$QLI_USER:" "$QLI_SMALL_DRIVE" &&
    ln -sfn "$QLI_SMALL_DRIVE" "$QLI_USER_PREFIX/dosdevices/q:" ||
    qli_die "cannot map $QLI_SMALL_DRIVE as Q:"
  small_free=$(stat -f -c '%a %S' "$QLI_SMALL_DRIVE" | awk '{ print $1 * $2 }')
fi

# The arguments are the ones its command-line check expects. Output into
# files: Wine's helper processes would hold a pipe open. The guard ends a
# run that hangs (a box nobody dismisses).
# +exec: ShellExecuteEx's trace of the verb, the mask and the owner window.
status=0
(WINEDEBUG=+exec qli_user_run env QLI_SMALL_FREE="$small_free" \
   QLI_SMALL_DRIVE_ERROR="${QLI_SMALL_DRIVE_ERROR:-}" \
   timeout 120 wine 'C:\win32_platform_test.exe' alpha "two words" \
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
# What the calls by handle left, seen from the Unix side.
unix_check() {
  if [ "$1" = ok ]; then
    echo "PASS $2"
    passed=$((passed + 1))
  else
    echo "FAIL $2: $3"
    failed=$((failed + 1))
  fi
}
verdict() { if eval "$1"; then echo ok; else echo no; fi; }
unix_check "$(verdict '[ "$(readlink "$handles/dangling")" = missing.txt ] && [ ! -e "$handles/missing.txt" ]')" \
  "unix: the dangling link is still a link to missing.txt, which was not made" \
  "$(ls -l "$handles" | tr '\n' ' ')"
unix_check "$(verdict '[ "$(cat "$handles/real/placed.txt" 2>/dev/null)" = "placed by handle" ] &&
  [ ! -e "$handles/another/placed.txt" ] && [ "$(readlink "$handles/via")" = another ]')" \
  "unix: the file renamed by handle is in real, where it was made, not where via was re-pointed" \
  "real: $(ls "$handles/real" | tr '\n' ' '); another: $(ls "$handles/another" | tr '\n' ' '); via -> $(readlink "$handles/via")"
# Wine lets a folder holding an open file be renamed away; a rename to the
# file's old final path must not replace what the link put there leads to.
unix_check "$(verdict '[ "$(cat "$handles/elsewhere/swapped.txt")" = "elsewhere'"'"'s" ] &&
  [ -f "$handles/stay-away/swapped.tmp" ] || [ -f "$handles/stay-away/swapped.txt" ]')" \
  "unix: the file in the folder renamed away stayed there; elsewhere's file not replaced" \
  "elsewhere: $(ls "$handles/elsewhere" | tr '\n' ' '); stay-away: $(ls "$handles/stay-away" 2>&1 | tr '\n' ' ')"
# Windows removes the link itself; Wine 8 and 10 removed the target and left the
# link dangling. Either way one of the two is left.
if [ ! -e "$handles/to-victim" ] && [ ! -L "$handles/to-victim" ] && [ -f "$handles/victim.txt" ]; then
  unix_check ok "unix: the removal through a link's handle took the link, the target kept"
elif [ -L "$handles/to-victim" ] && [ ! -e "$handles/victim.txt" ]; then
  unix_check ok "unix: the removal through a link's handle took the target, the link left dangling (Wine)"
else
  unix_check no "unix: the removal through a link's handle took the link or the target" \
    "to-victim: $(ls -l "$handles/to-victim" 2>&1); victim.txt: $(ls -l "$handles/victim.txt" 2>&1)"
fi
finished=1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
