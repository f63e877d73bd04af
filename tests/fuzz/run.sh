#!/usr/bin/env bash
# Builds the libFuzzer harnesses with the fuzz preset (clang, ASan + UBSan)
# into build/fuzz and runs each for SECONDS (default 30), all at once, on a
# copy of its seed corpus in build/fuzz/, so the corpus in the repository
# never grows. Inputs that once crashed (tests/fuzz/crashes/<harness>/, if
# any) are replayed first.
# Any crash, leak, timeout or sanitizer report fails the harness; its input is
# kept in build/fuzz/artifacts/<harness>/.
#   bash tests/fuzz/run.sh [SECONDS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
seconds=${1:-30}
case $seconds in
  '' | *[!0-9]* | 0*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
out=$top/build/fuzz
bin=$out/tests/fuzz
harnesses=(command_line directory_part registry_string file_failed_text)

passed=0
failed=0
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

mkdir -p "$out"
# A build/fuzz of the harnesses' former project of their own has a cache that
# names another source folder: that one is made afresh.
configure() {
  cmake --preset fuzz || { [ -f "$out/CMakeCache.txt" ] && cmake --preset fuzz --fresh; }
}
if ! (cd "$top" && configure) >"$out/configure.log" 2>&1 ||
   ! (cd "$top" && cmake --build --preset fuzz -j"$(nproc)") >"$out/build.log" 2>&1; then
  cat "$out/configure.log" "$out/build.log" 2>/dev/null | tail -40
  echo "FUZZ BUILD FAILED"
  failed=${#harnesses[@]}
  finish
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for h in "${harnesses[@]}"; do
  corpus=$out/corpus/$h
  artifacts=$out/artifacts/$h
  rm -rf "$corpus" "$artifacts" "$out/$h.log" "$out/$h.replay.log"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$h"/* "$corpus"/
  (
    shopt -s nullglob
    replay=("$here/crashes/$h"/*)
    if [ ${#replay[@]} -gt 0 ] &&
       ! "$bin/fuzz_$h" -artifact_prefix="$artifacts/" "${replay[@]}" \
           >"$out/$h.replay.log" 2>&1; then
      echo "replaying tests/fuzz/crashes/$h failed" >"$out/$h.log"
      exit 1
    fi
    exec "$bin/fuzz_$h" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
      >"$out/$h.log" 2>&1
  ) &
  pids+=($!)
done

for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  wait "${pids[$i]}"
  rc=$?
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$h.log" | tail -1)
  corpus_size=$(find "$out/corpus/$h" -type f | wc -l)
  if [ "$rc" -eq 0 ] && [ -n "$units" ]; then
    passed=$((passed + 1))
    echo "fuzz_$h: ok, $units executions in ${seconds} s, corpus $corpus_size inputs"
  else
    failed=$((failed + 1))
    echo "!!!!!!!! fuzz_$h: FAILED (exit $rc) !!!!!!!!"
    for log in "$out/$h.replay.log" "$out/$h.log"; do
      [ -f "$log" ] || continue
      grep -E 'replaying|Running: |check failed|ERROR|SUMMARY|runtime error|Test unit written' \
        "$log" | head -20
    done
    ls "$out/artifacts/$h"/* 2>/dev/null | sed 's/^/  crashing input: /'
    echo "  logs: $out/$h.log $out/$h.replay.log"
  fi
done
finish
