#!/usr/bin/env bash
# Builds the harnesses, makes the seed corpora and runs every harness for
# SECONDS seconds each, FUZZ_JOBS harnesses at a time (default 4); prints
# executions, coverage and findings per harness.
# Usage: fuzz/run.sh [SECONDS] [HARNESS...]   (exit 1 when any harness found something)
# The corpora grow in build/fuzz/corpus and are kept between runs; findings
# land in build/fuzz/artifacts/<harness>/. FUZZ_CMAKE_FLAGS adds to the
# configuration (make passes -DKADRIX_WERROR=ON|OFF).
set -uo pipefail
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-4}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$top/build/fuzz}
cmake -S "$top" -B "$build" -DKADRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKADRIX_TESTS=OFF -DKADRIX_BENCH=OFF ${FUZZ_CMAKE_FLAGS:-} \
  >/dev/null || exit 1
cmake --build "$build" -j "$jobs" >/dev/null || { cmake --build "$build" 2>&1 | tail -30; exit 1; }

seeds=$build/seeds
rm -rf "$seeds" && "$build/fuzz/seedgen" "$seeds" >/dev/null
# Streams from elsewhere for the decoder: intra-only and with P and B
# pictures, MPEG-1 and MPEG-2, elementary and in a system stream.
if command -v ffmpeg >/dev/null 2>&1; then
  mkdir -p "$seeds/mpeg"
  src="-f lavfi -i testsrc=size=48x32:rate=25 -frames:v 4 -an"
  ffmpeg -v quiet -y $src -c:v mpeg1video -g 1 -f mpeg1video "$seeds/mpeg/intra.m1v" || true
  ffmpeg -v quiet -y $src -c:v mpeg1video -g 4 -bf 1 -f mpeg1video "$seeds/mpeg/ipb.m1v" || true
  ffmpeg -v quiet -y $src -c:v mpeg2video -g 4 -bf 1 -f mpeg2video "$seeds/mpeg/ipb.m2v" || true
  ffmpeg -v quiet -y $src -c:v mpeg2video -flags +ildct+ilme -top 1 -f mpeg2video "$seeds/mpeg/interlaced.m2v" || true
  ffmpeg -v quiet -y $src -c:v mpeg1video -g 2 -f mpeg "$seeds/mpeg/system.mpg" || true
  ffmpeg -v quiet -y $src -c:v mpeg2video -g 4 -bf 1 -f vob "$seeds/mpeg/program.mpg" || true
  cp "$seeds"/mpeg/*.m?v "$seeds"/mpeg/*.mpg "$seeds/mpg/" 2>/dev/null || true
  # Video containers, each behind a first byte that picks an extension for it (any will do).
  mkdir -p "$seeds/video"
  video_seed() {  # BYTE NAME CODEC-ARGS...
    local byte=$1 name=$2; shift 2
    ffmpeg -v quiet -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 3 -an "$@" "$seeds/video/$name" || return 0
    { printf "\\$(printf %03o "$byte")"; cat "$seeds/video/$name"; } >"$seeds/video/$name.seed"
    rm -f "$seeds/video/$name"
  }
  video_seed 0 h264.mp4 -c:v libx264 -preset ultrafast -bf 1 -g 2
  video_seed 1 ffv1.mkv -c:v ffv1
  video_seed 2 mjpeg.avi -c:v mjpeg
fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

if [ $# -gt 0 ]; then
  harnesses=(); for n in "$@"; do harnesses+=("$build/fuzz/fuzz_$n"); done
else
  harnesses=("$build"/fuzz/fuzz_*)
fi

# One harness: its corpus, the seeds and the regression corpus of the tests.
run_one() {
  local h=$1 name kind corpus artifacts log
  name=$(basename "$h"); kind=${name#fuzz_}
  corpus=$build/corpus/$kind; artifacts=$build/artifacts/$kind/
  mkdir -p "$corpus" "$artifacts" "$seeds/$kind"
  log=$build/$name.log
  local extra=()
  [ -d "$top/tests/corpus/$kind" ] && extra+=("$top/tests/corpus/$kind")
  "$h" "$corpus" "$seeds/$kind" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1
  echo $? >"$log.rc"
}
export -f run_one
export build seeds seconds top

printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
printf '%-12s %12s %8s %8s %10s  %s\n' harness executions cov ft findings corpus
for h in "${harnesses[@]}"; do
  name=$(basename "$h"); kind=${name#fuzz_}
  log=$build/$name.log; artifacts=$build/artifacts/$kind/
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  findings=$(find "$artifacts" -type f 2>/dev/null | wc -l)
  printf '%-12s %12s %8s %8s %10s  %s\n' "$kind" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings" \
    "$(ls "$build/corpus/$kind" | wc -l) inputs"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "  $name failed (exit $rc); log: $log; artifacts: $artifacts" >&2
    grep -m5 -E 'ERROR|SUMMARY|runtime error' "$log" >&2
  fi
done
exit $failed
