#!/bin/sh
# pip's build of the module where libpng's and libtiff's development files
# are not found (pkg-config looking in an empty folder) stops and says what
# to install, where it used to make a module that took every PNG and TIFF
# map for a BMP; asked to leave them out (MONOVERT_CODECS=OFF) it builds a
# module whose convert says of a PNG or TIFF map what the program says
# (status 25, the library named).  On a copy of the checkout: the build
# folder pip leaves in python/ is its own.
#
#   codecs_needed_test.sh PYTHON SOURCE_DIR WORK_DIR
set -eu
python=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work/checkout" "$work/no-pc-files"
for name in CMakeLists.txt LICENSE README.md src examples python; do
  cp -R "$source/$name" "$work/checkout/"
done
rm -rf "$work/checkout/python/build" "$work/checkout/python/dist" "$work/checkout/python"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
wheel() { # pip's wheel build, with libpng and libtiff out of pkg-config's sight
  env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/no-pc-files" "$work/venv/bin/python" -m pip wheel \
    --no-build-isolation --no-index --no-deps -w "$work/wheel" "$work/checkout/python"
}

if wheel >"$work/stopped.log" 2>&1; then
  echo "pip built the module without PNG and TIFF, unasked" >&2
  exit 1
fi
grep -q '^ *apt install libpng-dev libtiff-dev$' "$work/stopped.log" &&
  grep -q 'MONOVERT_CODECS=OFF pip install' "$work/stopped.log" ||
  { cat "$work/stopped.log"; echo "the failed build does not say what to install, nor how to leave them out" >&2; exit 1; }
echo "stopped, saying: $(grep -m1 '^ *apt install' "$work/stopped.log")"

MONOVERT_CODECS=OFF wheel >"$work/built.log" 2>&1 || { cat "$work/built.log"; exit 1; }
"$work/venv/bin/python" -m pip install -q --no-index "$work"/wheel/monovert-*.whl
(cd "$work" && "$work/venv/bin/python" - <<'PY'
import monovert
open("map.png", "wb").write(b"\x89PNG\r\n\x1a\n")
open("map.tif", "wb").write(b"II*\0\x08\0\0\0")
for src, dst, words in [("map.png", "grey.bmp", "PNGファイルを扱うライブラリ（libpng）が見つかりません。終了します。"),
                        ("map.tif", "grey.bmp", "TIFFファイルを扱うライブラリ（libtiff）が見つかりません。終了します。")]:
    try:
        monovert.convert(src, dst)
    except monovert.ConversionError as error:
        assert (error.status, error.message_ja) == (25, words), (src, error.status, error.message_ja)
    else:
        raise SystemExit(f"{src}: converted by a module without PNG and TIFF")
print("MONOVERT_CODECS=OFF: built; a PNG and a TIFF map told as the library missing (status 25)")
PY
)
