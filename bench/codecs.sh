#!/usr/bin/env bash
# Times monovert's PNG → PNG and TIFF → TIFF conversions against the floor
# (bench/codec_floor: libpng's or libtiff's own read-and-write loop with
# monovert's settings, on one thread, writing the same bytes), against libvips's
# grey conversion (`vips colourspace IN OUT b-w`, LZW for a TIFF; it decodes
# and encodes on threads of its own) and against ImageMagick's, compares the
# grey map's size with the BMP's and with libvips's, and reads the peak
# memory at 1000 × 1000 and 16000 × 16000.
#
# libvips is Debian's libvips-tools (apt-get install libvips-tools), and
# ImageMagick Debian's imagemagick: the rows of either are left out, with a
# line that says so, where it is not installed.
#
#   bench/codecs.sh [BUILD_DIR] [RUNS]      (defaults: build, 7)
#
# Builds nothing: build monovert, make_map and codec_floor first (the default
# preset, with libpng and libtiff).  Inputs go to a temporary folder that is
# removed at the end (some 2.5 GB at its largest).  The maps are those of
# bench/compare.sh, 4096 × 4096, as 8-bit RGB PNGs (libpng's defaults) and
# LZW TIFFs in strips (libtiff's default strip size).  Each figure is the
# median over RUNS pairs run alternately; doc/performance.md keeps the
# figures measured.
set -euo pipefail
build=${1:-build}
runs=${2:-7}
monovert=$(realpath "$build/monovert")
make_map=$(realpath "$build/examples/make_map")
floor=$(realpath "$build/bench/codec_floor")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ImageMagick's convert, called by its full path, and only where it is
# ImageMagick (another program of that name may come first on the PATH).
magick=/usr/bin/convert
if ! { [ -x "$magick" ] && "$magick" -version 2>/dev/null | grep -q ImageMagick; }; then
  magick=
fi
vips=/usr/bin/vips
if ! { [ -x "$vips" ] && "$vips" --version 2>/dev/null | grep -q '^vips-'; }; then
  vips=
fi

kinds=(map enlarged jpeg all)
declare -A label=([map]="EPMA-like" [enlarged]="enlarged" [jpeg]="JPEG-like" [all]="all 16,777,216 colours")
# The grey PNGs' sizes at d978155, before the writer chose its compression
# on the map's first rows (libpng's defaults then): the target is no larger.
declare -A before=([map]=6595215 [enlarged]=3498230 [jpeg]=8123761 [all]=816862)
"$make_map" 4096 4096 "$work/map.bmp"
"$make_map" --enlarged 4096 4096 "$work/enlarged.bmp"
"$make_map" --jpeg-like 4096 4096 "$work/jpeg.bmp"
"$make_map" --all-colours "$work/all.bmp"
for k in "${kinds[@]}"; do
  "$floor" --rgb "$work/$k.bmp" "$work/$k.png"
  "$floor" --rgb "$work/$k.bmp" "$work/$k.tif"
done

. "$(dirname "$0")/timing.sh"

echo "monovert $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores," \
  "load average $(uptime | sed 's/.*load average: //') at the start;" \
  "median of $runs runs alternating with the reference (ImageMagick: 3)"
echo
echo "| input, 4096 × 4096 | monovert ms | reference ms | ratio | target | met |"
echo "|---|---|---|---|---|---|"
for k in "${kinds[@]}"; do
  for ext in png tif; do
    name=$([ $ext = png ] && echo PNG || echo TIFF)
    read -r m r q < <(ratio "$runs" "$work/$k.$ext" "$work/out.$ext" "$floor" "$work/$k.$ext" "$work/floor.$ext")
    cmp -s "$work/out.$ext" "$work/floor.$ext" || echo "(the floor's $name differs from monovert's)"
    row "${label[$k]} $name → $name vs the floor" "$m" "$r" "$q" 1.25
  done
done
if [ -n "$magick" ]; then
  for k in map all; do
    read -r m r q < <(ratio 3 "$work/$k.png" "$work/out.png" "$magick" "$work/$k.png" -colorspace Gray "$work/im.png")
    row "${label[$k]} PNG → PNG vs ImageMagick" "$m" "$r" "$q"
    read -r m r q < <(ratio 3 "$work/$k.tif" "$work/out.tif" "$magick" "$work/$k.tif" -colorspace Gray \
                      -compress LZW "$work/im.tif")
    row "${label[$k]} TIFF → TIFF vs ImageMagick" "$m" "$r" "$q"
  done
else
  echo "(ImageMagick not found at /usr/bin/convert: apt-get install imagemagick for its rows)"
fi
if [ -n "$vips" ]; then
  for k in "${kinds[@]}"; do
    read -r m r q < <(ratio "$runs" "$work/$k.png" "$work/out.png" "$vips" colourspace "$work/$k.png" \
                      "$work/vips.png" b-w)
    row "${label[$k]} PNG → PNG vs libvips" "$m" "$r" "$q" 1.0
    read -r m r q < <(ratio "$runs" "$work/$k.tif" "$work/out.tif" "$vips" colourspace "$work/$k.tif" \
                      "$work/vips.tif[compression=lzw]" b-w)
    row "${label[$k]} TIFF → TIFF vs libvips" "$m" "$r" "$q" 1.0
  done
else
  echo "(libvips not found at /usr/bin/vips: apt-get install libvips-tools for its rows)"
fi

if [ -n "$vips" ]; then
  echo
  echo "| map, 4096 × 4096 | grey PNG | before | no larger | libvips's grey PNG | grey TIFF | libvips's grey TIFF (LZW) |"
  echo "|---|---|---|---|---|---|---|"
  for k in "${kinds[@]}"; do
    "$monovert" "$work/$k.png" "$work/out.png" >/dev/null
    "$monovert" "$work/$k.tif" "$work/out.tif" >/dev/null
    "$vips" colourspace "$work/$k.png" "$work/vips.png" b-w
    "$vips" colourspace "$work/$k.tif" "$work/vips.tif[compression=lzw]" b-w
    awk -v l="${label[$k]}" -v p="$(stat -c %s "$work/out.png")" -v b="${before[$k]}" \
        -v vp="$(stat -c %s "$work/vips.png")" -v t="$(stat -c %s "$work/out.tif")" \
        -v vt="$(stat -c %s "$work/vips.tif")" 'BEGIN {
      printf "| %s | %d | %d | %s | %d | %d | %d |\n", l, p, b, (p <= b) ? "yes" : "no", vp, t, vt }'
  done
fi

echo
echo "| map, 4096 × 4096 | input PNG | grey PNG | input TIFF | grey TIFF | grey BMP | grey PNG / BMP | grey TIFF / BMP |"
echo "|---|---|---|---|---|---|---|---|"
for k in "${kinds[@]}"; do
  "$monovert" "$work/$k.bmp" "$work/out.bmp" >/dev/null
  "$monovert" "$work/$k.png" "$work/out.png" >/dev/null
  "$monovert" "$work/$k.tif" "$work/out.tif" >/dev/null
  s() { stat -c %s "$1"; }
  awk -v l="${label[$k]}" -v ip="$(s "$work/$k.png")" -v p="$(s "$work/out.png")" -v it="$(s "$work/$k.tif")" \
      -v t="$(s "$work/out.tif")" -v b="$(s "$work/out.bmp")" 'BEGIN {
    printf "| %s | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %.3f | %.3f |\n",
           l, ip / 1e6, p / 1e6, it / 1e6, t / 1e6, b / 1e6, p / b, t / b }'
done

# Peak memory, the element map at 1000 × 1000 and 16000 × 16000.
peak_kib() { /usr/bin/time -f %M "$monovert" "$1" "$2" 2>&1 >/dev/null | tail -n 1; }
rm -f "$work"/*.bmp "$work"/*.png "$work"/*.tif
echo
for side in 1000 16000; do
  "$make_map" "$side" "$side" "$work/big.bmp"
  "$floor" --rgb "$work/big.bmp" "$work/big.png"
  "$floor" --rgb "$work/big.bmp" "$work/big.tif"
  rm "$work/big.bmp"
  png=$(peak_kib "$work/big.png" "$work/out.png")
  tif=$(peak_kib "$work/big.tif" "$work/out.tif")
  rm -f "$work"/*.png "$work"/*.tif
  echo "Peak memory (maximum resident set), element map $side × $side: PNG → PNG $png KiB, TIFF → TIFF $tif KiB"
done
echo "(target: the same at both sizes, within 1024 KiB)"
