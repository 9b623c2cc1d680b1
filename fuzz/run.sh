#!/usr/bin/env bash
# Builds the harnesses, makes the seed corpora and runs every harness for
# SECONDS seconds each; prints executions and findings per harness.
# Usage: fuzz/run.sh [SECONDS]     (exit 1 when any harness found something)
set -uo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/fuzz
cmake -S "$top" -B "$build" -DKADRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKADRIX_TESTS=OFF -DKADRIX_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" >/dev/null || { cmake --build "$build" 2>&1 | tail -30; exit 1; }

seeds=$build/seeds
rm -rf "$seeds" && "$build/fuzz/seedgen" "$seeds" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
printf '%-12s %12s %10s  %s\n' harness executions findings corpus
for h in "$build"/fuzz/fuzz_*; do
  name=$(basename "$h"); kind=${name#fuzz_}
  corpus=$build/corpus/$kind; artifacts=$build/artifacts/$kind/
  mkdir -p "$corpus" "$artifacts" "$seeds/$kind"
  log=$build/$name.log
  "$h" "$corpus" "$seeds/$kind" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  findings=$(ls "$artifacts" 2>/dev/null | wc -l)
  printf '%-12s %12s %10s  %s\n' "$kind" "${execs:-?}" "$findings" "$(ls "$corpus" | wc -l) inputs"
  if [ $rc -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "  $name failed (exit $rc); log: $log; artifacts: $artifacts" >&2
    grep -m5 -E 'ERROR|SUMMARY|runtime error' "$log" >&2
  fi
done
exit $failed
