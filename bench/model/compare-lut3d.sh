#!/usr/bin/env bash
# The colour lookup against ffmpeg's lut3d filter (tetrahedral; hand-written
# AVX2 for planar float, C for packed 8-bit BGRA) on the same 1920x1080
# frames and look, on 1 and 8 threads. Prints ms per frame of each and
# ffmpeg's time over ours (above 1: ours is faster).
#
# Our time is the real time per frame of BM_Interpolate3D_*; ffmpeg's is the
# real time of a run through the filter less that of the same run without
# it, over FRAMES frames. The two alternate, REPETITIONS times, and the
# medians are compared, so both see the same load on a shared machine.
#
# Usage: bench/model/compare-lut3d.sh [BUILD_DIR] [FRAMES] [REPETITIONS]
# Needs the ffmpeg program (apt-get install ffmpeg).
set -euo pipefail
build=${1:-build}
frames=${2:-100}
repetitions=${3:-5}
command -v ffmpeg >/dev/null || {
  echo "compare-lut3d: needs the ffmpeg program (apt-get install ffmpeg)" >&2
  exit 1
}
bench=$build/bin/bench_model
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --lut-frames="$dir"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Seconds of one ffmpeg run: pixel format, input file, threads, filter.
ffmpeg_seconds() {
  ffmpeg -hide_banner -nostdin -benchmark -filter_threads "$3" -f rawvideo -pix_fmt "$1" -s 1920x1080 \
    -stream_loop $((frames - 1)) -i "$2" -vf "$4" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
}

# Milliseconds per frame of one of our runs: U8 or F32, threads.
ours_ms() {
  "$bench" --benchmark_filter="^BM_Interpolate3D_$1/w:1920/h:1080/threads:$2/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { print $3 }'
}

printf '%-6s %7s %9s %11s %12s\n' depth threads "ours ms" "ffmpeg ms" "ffmpeg/ours"
for depth in U8 F32; do
  if [ $depth = U8 ]; then format=bgra input=$dir/frame-1920x1080.bgra; else format=gbrpf32le input=$dir/frame-1920x1080.gbrpf32; fi
  for threads in 1 8; do
    : >"$dir/ours" && : >"$dir/theirs"
    for _ in $(seq "$repetitions"); do
      ours_ms $depth $threads >>"$dir/ours"
      with=$(ffmpeg_seconds $format "$input" $threads "lut3d=file=$dir/look.cube:interp=tetrahedral")
      without=$(ffmpeg_seconds $format "$input" $threads null)
      awk -v a="$with" -v b="$without" -v n="$frames" 'BEGIN { print (a - b) * 1000 / n }' >>"$dir/theirs"
    done
    ours=$(median <"$dir/ours")
    theirs=$(median <"$dir/theirs")
    awk -v d=$depth -v t=$threads -v o="$ours" -v f="$theirs" \
      'BEGIN { printf "%-6s %7d %9.2f %11.2f %12.2f\n", d, t, o, f, f / o }'
  done
done
ffmpeg -hide_banner -version | head -1
