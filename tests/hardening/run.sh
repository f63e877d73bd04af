#!/usr/bin/env bash
# Checks of the shipped langinst.exe:
#   1. its headers, imports, manifest and version resource, read from the file;
#   2. under Wine, from a relay trace: the DLL-search hardening comes before
#      the first registry call and the first message box;
#   3. under Wine: a DLL planted in the installer's folder is not loaded, where
#      the same DLL is shown to load into a program of ours without the
#      hardening.
#
#   bash tests/hardening/run.sh [path/to/langinst.exe]
#
# A signed langinst.exe is checked as it ships: the size and the length are
# those before its signature (tests/signing runs these checks on one).
#
# The helper programs are targets of the win32 preset, in
# build/win32/tests/hardening/, brought up to date first; QLI_BUILD_DIR takes
# them, the default langinst.exe and the end-to-end driver from another build
# as it is, writing nothing there. Ends with "N passed, M failed"; exit code 1
# when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/hardening
build=${QLI_BUILD_DIR:-$top/build/win32}
exe=$(realpath -m "${1:-$build/langinst.exe}")
out=$build/tests/hardening
started=$SECONDS

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
check() { # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
# The lines of a checker written in Python: "PASS name", "FAIL name" or an
# indented detail.
results() { # results COMMAND...
  local line
  while IFS= read -r line; do
    case $line in
      PASS\ *) pass "${line#PASS }" ;;
      FAIL\ *) fail "${line#FAIL }" ;;
      "  "*) echo "$line" ;;
      *) fail "checker said: $line" ;;
    esac
  done < <("$@" 2>&1)
}
summary_printed=0
finish() {
  summary_printed=1
  echo "($((SECONDS - started)) s)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}

# shellcheck source=tests/e2e/wine-env.sh
source "$top/tests/e2e/wine-env.sh"
# Registered first, so run last: a set-up that gives up still ends with the
# summary line.
summary_on_abort() {
  [ "$summary_printed" -eq 1 ] && return 0
  fail "set-up (see the message above)"
  echo "$passed passed, $failed failed"
}
qli_at_exit summary_on_abort
# The fixtures, the build's log and the prefix: the build folder may be
# shared with suites running meanwhile.
qli_scratch work hardening
qli_at_exit "rm -rf '$work'"

if [ ! -f "$exe" ]; then
  fail "langinst.exe present at $exe (build it: cmake --preset win32 && cmake --build --preset win32)"
  finish
fi

# The version every resource must carry: the CMake project version, four parts.
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt" | head -n 1)
while [ -n "$version" ] && [ "$(tr -cd . <<<"$version" | wc -c)" -lt 3 ]; do
  version=$version.0
done
[ -n "$version" ] || { fail "project version found in CMakeLists.txt"; finish; }

# --- 1. The file itself -------------------------------------------------------
echo "== static checks of $exe (version $version)"
results /usr/bin/python3 "$here/pecheck.py" check "$exe" "$version"

# --- Helper programs ----------------------------------------------------------
build_helpers() {
  cd "$top" && cmake --preset win32 &&
    cmake --build --preset win32 -j"$(nproc)" --target hardening_control \
      hardening_planted hardening_unfit e2e_driver
}
if [ -z "${QLI_BUILD_DIR:-}" ] && ! (build_helpers) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  fail "helper programs build (win32 preset)"
  finish
fi

# The checker must reject exactly what is wrong with the unfit program.
expected_rejections=(
  "file size under" "length a multiple of 8" "GUI subsystem" "DllCharacteristics has DYNAMIC_BASE"
  "DllCharacteristics has NX_COMPAT" "DllCharacteristics has TERMINAL_SERVER_AWARE"
  "relocations kept" "imports only"
  "manifest: requestedExecutionLevel" "manifest: supportedOS" "manifest: Common Controls"
  "manifest: dpiAware" "manifest: activeCodePage is UTF-8"
  "version: fixed FileVersion" "version: fixed ProductVersion" "version: file type"
  "version: one string table" "version: FileDescription" "version: ProductName"
  "version: OriginalFilename" "version: FileVersion" "version: ProductVersion"
)
rejections_match() {
  local got want missing=() unexpected=() line found
  got=$(/usr/bin/python3 "$here/pecheck.py" failures "$out/unfit.exe" "$version")
  for want in "${expected_rejections[@]}"; do
    grep -qF -- "$want" <<<"$got" || missing+=("$want")
  done
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    found=0
    for want in "${expected_rejections[@]}"; do
      [[ $line == "$want"* ]] && found=1
    done
    [ "$found" -eq 1 ] || unexpected+=("$line")
  done <<<"$got"
  [ ${#missing[@]} -eq 0 ] || printf '  not rejected: %s\n' "${missing[@]}"
  [ ${#unexpected[@]} -eq 0 ] || printf '  rejected wrongly: %s\n' "${unexpected[@]}"
  [ ${#missing[@]} -eq 0 ] && [ ${#unexpected[@]} -eq 0 ]
}
check "the checker rejects each fault of an unfit program, and nothing else" rejections_match

# What a signature's removal needs: the control program made to pass both
# (padded to 8 bytes, its checksum set), then one copy with its checksum
# alone off and one 3 bytes longer (its length and so its checksum off), each
# against the first.
fault_fixtures() {
  mkdir -p "$work/fixtures" &&
    /usr/bin/python3 - "$out/control.exe" "$work/fixtures" <<'PYTHON'
import sys
import pefile
source, folder = sys.argv[1:]
def fixed(data):
    pe = pefile.PE(data=data)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    return pe, pe.write()
data = pefile.PE(source).write()
pe, fit = fixed(bytes(data) + b"\0" * (-len(data) % 8))
open(folder + "/fit.exe", "wb").write(fit)
pe.OPTIONAL_HEADER.CheckSum ^= 0x10
open(folder + "/checksum-off.exe", "wb").write(pe.write())
open(folder + "/longer.exe", "wb").write(fit + b"\0\0\0")
PYTHON
}
added_rejections() { # FIXTURE WANT...: fails exactly WANT more than fit.exe
  local fixture=$1; shift
  local base got
  base=$(/usr/bin/python3 "$here/pecheck.py" failures "$work/fixtures/fit.exe" "$version")
  got=$(/usr/bin/python3 "$here/pecheck.py" failures "$fixture" "$version")
  got=$(comm -13 <(sort <<<"$base") <(sort <<<"$got"))
  [ "$got" = "$(printf '%s\n' "$@" | sort)" ] ||
    { echo "  $(basename "$fixture"): rejected for: $(tr '\n' ';' <<<"$got")"; return 1; }
}
fit_passes_both() {
  ! /usr/bin/python3 "$here/pecheck.py" failures "$work/fixtures/fit.exe" "$version" |
    grep -E '^(length a multiple of 8|PE checksum)'
}
if fault_fixtures; then
  check "the control program padded to 8 bytes with its checksum set passes both checks" fit_passes_both
  check "the checker rejects a wrong PE checksum, and nothing else" \
    added_rejections "$work/fixtures/checksum-off.exe" "PE checksum the computed one"
  check "the checker rejects a file 3 bytes longer for its length and its checksum" \
    added_rejections "$work/fixtures/longer.exe" "length a multiple of 8" "PE checksum the computed one"
else
  fail "fixtures with the length or the checksum off"
fi

# --- Wine set-up --------------------------------------------------------------
qli_install_deps
driver=$build/tests/e2e/driver.exe
qli_start_xvfb
qli_make_prefix "$work/prefix"
c=$WINEPREFIX/drive_c
mkdir -p "$c/qli/app" "$c/qli/pack" "$c/qli/control"
cp "$driver" "$c/qli/driver.exe"
cp "$out/control.exe" "$c/qli/app/app.exe"
cp "$exe" "$c/qli/pack/langinst.exe"
printf 'language file\r\n' >"$c/qli/pack/QUILLFEN.LNG"
cp "$out/control.exe" "$c/qli/control/control.exe"
wine reg add 'HKCU\Software\Omvek\Quillfen' /v 'EXE Path' /d 'C:\qli\app\app.exe' /f >/dev/null 2>&1 &&
  wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /f \
    /d 'kernel32.SetDefaultDllDirectories;kernelbase.SetDefaultDllDirectories;kernel32.SetDllDirectoryA;kernelbase.SetDllDirectoryA;advapi32.RegOpenKeyExA;kernelbase.RegOpenKeyExA;user32.MessageBoxA' \
    >/dev/null 2>&1 || { fail "registry set-up of the Wine prefix"; finish; }
marker=$c/planted-loaded.txt
base_overrides=$WINEDLLOVERRIDES

# drive NAME OVERRIDES WINEDEBUG EXE FOLDER: the driver runs EXE, pressing OK
# on each box; NAME.out gets its report, NAME.err the Wine trace.
drive() {
  local name=$1 overrides=$2 debug=$3 program=$4 folder=$5
  # The driver's own guard ends the program; this one, a Wine that hangs. Both
# generous, for a busy machine.
  (cd "$c/qli" && WINEDLLOVERRIDES=$overrides WINEDEBUG=$debug \
     timeout 120 wine 'C:\qli\driver.exe' --timeout 60 "$program" "$folder" \
       >"$work/$name.out" 2>"$work/$name.err")
}

# --- 2 and 3. Runs ------------------------------------------------------------
# A name that the loader takes by itself once a box is shown, through
# LoadLibrary from user32, so with the program's search path. Wine 8 can show
# nothing with the others it loads then: it resolves the delay-loads inside
# its own DLLs (imm32 takes ole32 so, and with it combase and rpcrt4; msimg32
# too, when a box gets painted) with no search path, the program's folder
# first, whatever SetDefaultDllDirectories said. On Windows ole32, combase,
# rpcrt4 and imm32 are Known DLLs, never taken from a program's folder.
candidates=(uxtheme)
shown=
for name in "${candidates[@]}"; do
  rm -f "$c/qli/control/"*.dll "$marker"
  cp "$out/planted.dll" "$c/qli/control/$name.dll"
  # Native first for that name: otherwise Wine takes its own built-in DLL even
  # where the search finds ours.
  drive "control-$name" "$base_overrides;$name=n,b" "+pid,+loaddll" \
    'C:\qli\control\control.exe' 'C:\qli\control'
  qli_wine_stop
  if grep -qiF 'C:\qli\control\'"$name"'.dll in C:\qli\control\control.exe' "$marker" 2>/dev/null; then
    shown=$name
    break
  fi
  echo "  the control did not load a planted $name.dll"
done
rm -f "$c/qli/control/"*.dll
if [ -n "$shown" ]; then
  pass "positive control: a planted $shown.dll is loaded into our program without the hardening"
  rm -f "$marker" "$c/qli/pack/"*.dll
  cp "$out/planted.dll" "$c/qli/pack/$shown.dll"
  overrides="$base_overrides;$shown=n,b"
else
  fail "Wine cannot show a planted DLL loading (tried ${candidates[*]}): the planted-DLL test is not demonstrated"
  overrides=$base_overrides
fi

# One run of the installer gives the relay trace and the DLL loads.
drive installer "$overrides" "+pid,+relay,+loaddll" 'C:\qli\pack\langinst.exe' 'C:\qli\pack'
qli_wine_stop
planted=()
[ -n "$shown" ] && planted=(--planted "$shown" 'C:\qli\pack' "$marker")
results /usr/bin/python3 "$here/tracecheck.py" "$work/installer.out" "$work/installer.err" \
  "${planted[@]}"

finish
