#!/usr/bin/env bash
# Times monovert against cp on the same input, and reads its peak memory.
#
#   bench/compare.sh [BUILD_DIR] [RUNS]      (defaults: build, 21)
#
# Builds nothing: run `cmake --workflow --preset test` (or build the default
# preset) first.  Inputs go to a temporary folder that is removed at the end.
# Each figure is the median, over RUNS pairs run alternately, of monovert's
# whole-process wall time divided by that of the reference command.  doc/performance.md
# keeps the figures measured and says what each row means.
set -euo pipefail
build=${1:-build}
runs=${2:-21}
monovert=$(realpath "$build/monovert")
make_map=$(realpath "$build/examples/make_map")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$make_map" 256 256 "$work/map256.bmp"
"$make_map" 1024 1024 "$work/map1024.bmp"
"$make_map" 4096 4096 "$work/map4096.bmp"
"$make_map" --enlarged 4096 4096 "$work/enlarged4096.bmp"
"$make_map" --jpeg-like 4096 4096 "$work/jpeg4096.bmp"
"$make_map" --all-colours "$work/all4096.bmp"

. "$(dirname "$0")/timing.sh"

peak_kib() { /usr/bin/time -f %M "$monovert" "$1" "$work/out.bmp" 2>&1 >/dev/null | tail -n 1; }

echo "monovert $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores;" \
  "median of $runs runs alternating with the reference, each overwriting its previous output"
echo
echo "| input | monovert ms | reference ms | ratio | target | met |"
echo "|---|---|---|---|---|---|"
read -r m r q < <(ratio "$runs" "$work/map4096.bmp" "$work/out.bmp" cp "$work/map4096.bmp" "$work/copy.bmp")
row "EPMA-like 4096 × 4096 vs cp" "$m" "$r" "$q" 1.25
# The output an older grey map of the input's size and time: read before it
# is written over (it may be the input through a second mount), and told
# apart at its first block, with the input still in the cache.
prepare=(touch -r "$work/map4096.bmp" "$work/out.bmp")
read -r m r q < <(ratio "$runs" "$work/map4096.bmp" "$work/out.bmp" cp "$work/map4096.bmp" "$work/copy.bmp")
prepare=()
row "EPMA-like 4096 × 4096 over its grey map of its size and time vs cp" "$m" "$r" "$q" 1.25
read -r m r q < <(ratio "$runs" "$work/enlarged4096.bmp" "$work/out.bmp" cp "$work/enlarged4096.bmp" "$work/copy.bmp")
row "enlarged 4096 × 4096 vs cp" "$m" "$r" "$q" 1.35
read -r m r q < <(ratio "$runs" "$work/jpeg4096.bmp" "$work/out.bmp" cp "$work/jpeg4096.bmp" "$work/copy.bmp")
row "JPEG-like 4096 × 4096 vs cp" "$m" "$r" "$q" 1.35
read -r m r q < <(ratio "$runs" "$work/all4096.bmp" "$work/out.bmp" cp "$work/all4096.bmp" "$work/copy.bmp")
row "all 16,777,216 colours vs cp" "$m" "$r" "$q" 1.5
read -r m r q < <(ratio "$runs" "$work/map256.bmp" "$work/out.bmp" cp "$work/map256.bmp" "$work/copy.bmp")
row "EPMA-like 256 × 256 vs cp" "$m" "$r" "$q" 1.1
if [ -x /usr/bin/convert ] && /usr/bin/convert -version 2>/dev/null | grep -q ImageMagick; then
  read -r m r q < <(ratio 5 "$work/map4096.bmp" "$work/out.bmp" /usr/bin/convert "$work/map4096.bmp" -colorspace Gray "$work/im.bmp")
  row "EPMA-like 4096 × 4096 vs ImageMagick convert" "$m" "$r" "$q" 0.05
else
  echo "(ImageMagick not found: apt-get install imagemagick for its row)"
fi
echo
small=$(peak_kib "$work/map1024.bmp")
large=$(peak_kib "$work/map4096.bmp")
echo "Peak memory (maximum resident set): 1024 × 1024 ${small} KiB, 4096 × 4096 ${large} KiB," \
  "all colours $(peak_kib "$work/all4096.bmp") KiB (target: under 8192 KiB, within 1024 KiB of each other)"
