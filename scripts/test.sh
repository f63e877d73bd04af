#!/usr/bin/env bash
# Every test of the project: host unit tests (plain and under ASan/UBSan), the
# Windows build with its end-to-end tests under Wine, signing and verifying a
# release, the reproducible-build check and a short fuzzing run. Installs what it needs first (as root).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || { echo "dependencies missing"; echo "suites: 0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
passed=0
failed=0
failures=()
suite() {
  local name=$1; shift
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
  fi
}

host_preset() {
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j"$jobs" >/dev/null &&
    ctest --preset "$1" -j"$jobs"
}
win32_build() {
  cmake --preset win32 >/dev/null && cmake --build --preset win32 -j"$jobs" >/dev/null
}

suite "host unit tests" host_preset host
suite "host unit tests, ASan+UBSan" host_preset host-sanitize
suite "win32 build" win32_build
suite "Wine end-to-end tests" bash tests/e2e/run.sh
suite "power loss and system-call order" bash tests/durability/run.sh
suite "Windows layer against the real API" bash tests/platform/run.sh
suite "shipped binary checks" bash tests/hardening/run.sh
suite "signing" bash tests/signing/run.sh
suite "reproducible build" bash tests/repro/check.sh
suite "fuzzing" bash tests/fuzz/run.sh "${QLI_FUZZ_SECONDS:-30}"

[ ${#failures[@]} -eq 0 ] || printf 'failed: %s\n' "${failures[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
