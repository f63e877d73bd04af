#!/usr/bin/env bash
# The installer's main job, shown end to end: builds langinst.exe, makes a
# scratch Wine set-up in which Quillfen is installed, lays a sample language
# pack in a folder and runs the installer there, naming the pack's extra file
# on its command line. Every notice is printed with its caption and text and
# saved as a screenshot under build/demo/; then the program folder is listed.
#
#   bash scripts/demo.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/e2e/wine-env.sh"

qli_install_deps
# Debian's own interpreter, as the tests use: a python3 earlier on PATH may be
# another one.
[ -x /usr/bin/python3 ] || qli_die "/usr/bin/python3 is missing"

# QLI_BUILD_DIR: use that build of langinst.exe and driver.exe as it is.
build=${QLI_BUILD_DIR:-$top/build/win32}
if [ -z "${QLI_BUILD_DIR:-}" ]; then
  echo "== Building the installer (win32 preset)"
  (cd "$top" && cmake --preset win32 >/dev/null &&
     cmake --build --preset win32 -j"$(nproc)" >/dev/null) || qli_die "the win32 build failed"
fi
out=$top/build/demo
rm -rf "$out"
mkdir -p "$out"

qli_scratch scratch demo
qli_at_exit "rm -rf '$scratch'"
qli_locale en_US.UTF-8 2>/dev/null
qli_start_xvfb
echo "== A scratch Wine prefix with Quillfen installed (display $DISPLAY)"
qli_make_prefix "$scratch/prefix"

# Quillfen as its own setup would leave it: the program folder and the value.
program_dir=$WINEPREFIX/drive_c/Quillfen
mkdir -p "$program_dir"
printf 'MZ stand-in for quillfen.exe\r\n' >"$program_dir/quillfen.exe"
printf 'Old interface texts\r\n' >"$program_dir/QUILLFEN.LNG"
cat >"$scratch/quillfen.reg" <<'EOF'
[HKEY_CURRENT_USER\Software\Omvek\Quillfen]
"EXE Path"="C:\\Quillfen\\quillfen.exe"
EOF
qli_reg_apply "$scratch/quillfen.reg"
echo "   HKEY_CURRENT_USER\\Software\\Omvek\\Quillfen  \"EXE Path\" = C:\\Quillfen\\quillfen.exe"

# The language pack as a translator would ship it.
pack_dir="$WINEPREFIX/drive_c/Language Pack"
mkdir -p "$pack_dir"
cp "$build/langinst.exe" "$pack_dir/"
cat >"$pack_dir/QUILLFEN.LNG" <<'EOF'
; Quillfen interface texts: sample language file
[Language]
Name=Sample English
Version=1
[Menu]
File=&File
Edit=&Edit
View=&View
Help=&Help
[Messages]
Saved=Your changes were saved.
EOF
cat >"$pack_dir/README.TXT" <<'EOF'
Sample language pack for Quillfen.
Run langinst.exe README.TXT to install it.
EOF
sed -i 's/$/\r/' "$pack_dir/QUILLFEN.LNG" "$pack_dir/README.TXT"
echo "== The language pack in C:\\Language Pack"
(cd "$pack_dir" && ls -l --time-style=+ | tail -n +2 | awk '{printf "   %8s  %s\n", $5, $NF}')

echo "== Running: \"C:\\Language Pack\\langinst.exe\" README.TXT"
acks=$scratch/acks
mkdir -p "$acks"
log=$scratch/driver.out
# Files, not pipes, for Wine's output: its helper processes keep them open.
wine "$build/tests/e2e/driver.exe" --timeout 120 --ack-dir "Z:${acks//\//\\}" \
  '"C:\Language Pack\langinst.exe" README.TXT' 'C:\Language Pack' \
  >"$log" 2>"$scratch/wine.err" &
driver=$!

# One line of the driver's report at a time: a box is shot, printed and then
# released; the last line is the exit code.
show_box() {
  /usr/bin/python3 - "$1" <<'EOF'
import json, sys
box = json.loads(sys.argv[1])
print("-- Notice %d: %s" % (box["box"], box["caption"]))
for line in box["text"].replace("\r\n", "\r").split("\r"):
    print("   | " + line)
EOF
}
seen=0
result=
while :; do
  if [ "$seen" -ge "$(wc -l <"$log")" ]; then
    if kill -0 "$driver" 2>/dev/null; then
      sleep 0.05
      continue
    fi
    # Ended: read what it wrote after the last look, then stop.
    [ "$seen" -lt "$(wc -l <"$log")" ] || break
  fi
  seen=$((seen + 1))
  line=$(sed -n "${seen}p" "$log" | tr -d '\r')
  case $line in
    '{"box":'*)
      n=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["box"])' "$line")
      geometry=$(/usr/bin/python3 -c 'import json,sys; l,t,r,b=json.loads(sys.argv[1])["rect"]; print("%dx%d+%d+%d" % (r-l, b-t, l, t) if r > l and b > t else "")' "$line")
      sleep 0.3   # let the box finish painting
      shot=$out/notice-$n.png
      import -window root "$out/screen-$n.png" || qli_die "import (ImageMagick) failed"
      if [ -n "$geometry" ]; then
        convert "$out/screen-$n.png" -crop "$geometry" +repage "$shot"
      else
        cp "$out/screen-$n.png" "$shot"
      fi
      show_box "$line"
      echo "   (screenshot: ${shot#$top/}; whole screen: build/demo/screen-$n.png)"
      : >"$acks/ack$n"
      ;;
    '{"exit":'*) result=$line ;;
    '{"error":'*) echo "driver: $line" >&2 ;;
  esac
done
wait "$driver" || qli_die "the driver failed: $(cat "$log")"
[ -n "$result" ] || qli_die "the driver reported no exit code: $(cat "$log")"
code=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["exit"])' "$result")
echo "== langinst.exe ended with exit code $code"

echo "== What is in C:\\Quillfen now"
(cd "$program_dir" && for f in *; do
   printf '   %8s  %s' "$(stat -c %s "$f")" "$f"
   if [ -f "$pack_dir/$f" ] && cmp -s "$f" "$pack_dir/$f"; then
     printf '   (copied from the pack)'
   fi
   printf '\n'
 done)
echo "== Screenshots in build/demo/"
