#!/usr/bin/env bash
# Two clean builds of the same sources, in two folders of different names and
# depths, must give a byte-identical langinst.exe.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# For its scratch folder only: one that a killed run left is removed next time.
source "$top/tests/e2e/wine-env.sh"
qli_scratch work repro
qli_at_exit "rm -rf '$work'"

build_in() {
  local dir=$1
  mkdir -p "$dir"
  # The tracked and the new, not ignored, files: what a clean clone would hold.
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 tar cf - 2>/dev/null) | (cd "$dir" && tar xf -)
  (cd "$dir" && cmake --preset win32 >/dev/null && \
     cmake --build --preset win32 --target langinst -j"$(nproc)" >/dev/null)
}

build_in "$work/a"
build_in "$work/second/place/b"
one="$work/a/build/win32/langinst.exe"
two="$work/second/place/b/build/win32/langinst.exe"
if cmp -s "$one" "$two"; then
  echo "reproducible: $(sha256sum < "$one" | cut -c1-16) ($(stat -c %s "$one") bytes)"
  echo "1 passed, 0 failed"
else
  echo "NOT reproducible: the two builds differ:" >&2
  cmp -l "$one" "$two" | head -n 20 >&2
  echo "0 passed, 1 failed"
  exit 1
fi
