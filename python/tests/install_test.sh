#!/bin/sh
# What a user of pip does, offline with Debian's packages: a source
# distribution built, then installed from its tarball alone into a fresh
# environment; a wheel built and installed into another.  Both builds run
# with Debian's CMake files for pybind11 hidden (a mount namespace of their
# own), so that pybind11 is found as pip installs it, through its Python
# package.  Each installed module then converts the sample map exactly as
# the program does, and the program it installs (the command monovert,
# python -m monovert) is the program itself.  Where no mount namespace is
# to be had (a container without privileges, user namespaces turned off),
# the test is skipped (status 77), saying why.
#
#   install_test.sh PYTHON SOURCE_DIR WORK_DIR PROGRAM SAMPLE_MAP
set -eu
python=$1 source=$2 work=$3 program=$4 sample=$5
rm -rf "$work"
mkdir -p "$work/sdist" "$work/alone" "$work/wheel" "$work/probe"

# The hiding tried first, on a folder of the test's own.
[ "$(id -u)" = 0 ] && share=--mount || share="--mount --map-root-user"
# shellcheck disable=SC2086,SC2016
if ! why=$(unshare $share sh -c 'mount -t tmpfs none "$1"' sh "$work/probe" 2>&1); then
  echo "skipped: no mount namespace here to hide Debian's pybind11 in (unshare $share, then mount -t tmpfs): ${why:-refused}"
  exit 77
fi

# The source distribution, copied to a folder of its own: nothing of the
# checkout is at hand when it is installed.
"$python" -m build --sdist --no-isolation --skip-dependency-check -o "$work/sdist" "$source/python" >"$work/sdist.log"
cp "$work"/sdist/monovert-*.tar.gz "$work/alone/"

hidden() {
  # Debian's pybind11 CMake config and headers out of sight for "$@".
  # shellcheck disable=SC2086
  unshare $share sh -c 'mount -t tmpfs none /usr/lib/cmake/pybind11 &&
                        mount -t tmpfs none /usr/include/pybind11 && exec "$@"' sh "$@"
}

for kind in sdist wheel; do
  "$python" -m venv --system-site-packages "$work/venv-$kind"
done
(cd "$work/alone" && hidden "$work/venv-sdist/bin/python" -m pip install -q --no-build-isolation --no-index \
  ./monovert-*.tar.gz)
hidden "$work/venv-wheel/bin/python" -m pip wheel -q --no-build-isolation --no-index --no-deps \
  -w "$work/wheel" "$source/python"
"$work/venv-wheel/bin/python" -m pip install -q --no-index "$work"/wheel/monovert-*.whl

# Each carries the licence, and describes the package on its own.
"$python" - "$work" "$source" <<'PY'
import glob, sys, tarfile, zipfile
work, source = sys.argv[1:]
licence = open(f"{source}/LICENSE", "rb").read()
readme = open(f"{source}/python/README.md", encoding="utf-8").read()
with tarfile.open(glob.glob(f"{work}/sdist/monovert-*.tar.gz")[0]) as sdist:
    top = sdist.getnames()[0].split("/")[0]
    read = lambda name: sdist.extractfile(f"{top}/{name}").read()
    assert read("LICENSE") == licence and read("README.md").decode() == readme
    metadata = read("PKG-INFO").decode()
with zipfile.ZipFile(glob.glob(f"{work}/wheel/monovert-*.whl")[0]) as wheel:
    info = [n for n in wheel.namelist() if n.endswith(".dist-info/METADATA")][0].rsplit("/", 1)[0]
    assert wheel.read(f"{info}/LICENSE") == licence
    for text in [metadata, wheel.read(f"{info}/METADATA").decode()]:
        head, description = text.split("\n\n", 1)
        assert "License-File: LICENSE" in head.splitlines() and "License: MIT" in head.splitlines(), head
        assert description.strip() == readme.strip(), description[:200]
print("sdist and wheel carry the licence and the package's README")
PY

"$program" "$sample" "$work/grey.bmp" >/dev/null
for kind in sdist wheel; do
  (cd / && "$work/venv-$kind/bin/python" - "$work/venv-$kind" "$sample" "$work/grey.bmp" "$source/python/tests" <<'PY'
import sys
import numpy as np
import monovert
venv, sample, grey, tests = sys.argv[1:]
assert monovert.__file__.startswith(venv), monovert.__file__
sys.path.append(tests)
from test_monovert import read_bmp_pixels
levels = monovert.gray(read_bmp_pixels(sample), order="BGR")
written = read_bmp_pixels(grey)
assert np.array_equal(levels, written[..., 0]), "levels differ from the program's"
print(venv.rsplit("-", 1)[1], "installed:", monovert.__version__, "levels as the program's")
PY
  )
done

# The program as pip installs it: the command `monovert` in the
# environment's bin, and `python -m monovert`, each as the program itself
# (transcript, status, every byte written), a BMP, a PNG and a TIFF map,
# and failures; and monovert.convert, the same bytes.
mkdir -p "$work/maps"
cp "$sample" "$work/maps/map.bmp"
"$python" -c 'import sys; from PIL import Image; m = Image.open(sys.argv[1])
m.save(sys.argv[2]); m.save(sys.argv[3], compression="tiff_lzw")' "$sample" "$work/maps/map.png" "$work/maps/map.tif"
run_all() { # NAME COMMAND...: each case in a copy of the maps, its transcript and status kept
  name=$1; shift
  rm -rf "$work/run-$name" && cp -r "$work/maps" "$work/run-$name"
  n=0
  for case in "map.bmp grey.bmp" "map.png grey.png" "map.tif grey.tif" "map.png grey.bmp" "missing.bmp x.bmp" \
              "map.bmp /dev/full" "map.bmp" "map.bmp map.bmp"; do
    n=$((n + 1))
    set +e
    (cd "$work/run-$name" && "$@" $case >"transcript $n" 2>&1)
    echo "$case: $?" >>"$work/run-$name/statuses"
    set -e
  done
}
run_all program "$program"
for kind in sdist wheel; do
  run_all "$kind-command" "$work/venv-$kind/bin/monovert"
  run_all "$kind-module" "$work/venv-$kind/bin/python" -m monovert
  for run in command module; do
    diff -r "$work/run-program" "$work/run-$kind-$run"
  done
  (cd "$work/run-$kind-module" && "$work/venv-$kind/bin/python" - <<'PY'
import monovert
for src, dst in [("map.png", "convert.bmp"), ("map.png", "convert.png"), ("map.tif", "convert.tif")]:  # as the last cases
    monovert.convert(src, dst)
    assert open(dst, "rb").read() == open("grey." + dst[-3:], "rb").read(), dst
PY
  )
  echo "$kind: the command, python -m monovert and monovert.convert as the program"
done
# The statuses compared were the program's own: each map converted, then
# each failure's.
printf '%s\n' "map.bmp grey.bmp: 0" "map.png grey.png: 0" "map.tif grey.tif: 0" "map.png grey.bmp: 0" \
  "missing.bmp x.bmp: 1" "map.bmp /dev/full: 255" "map.bmp: 2" "map.bmp map.bmp: 1" | diff - "$work/run-program/statuses"
