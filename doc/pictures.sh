#!/bin/sh
# Makes the README's pictures: the sample map and monovert's grey result, as
# PNG.  Needs a build (cmake --preset default && cmake --build --preset default)
# and ImageMagick (apt-get install imagemagick).
#   doc/pictures.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
grey=$(mktemp --suffix=.bmp)
trap 'rm -f "$grey"' EXIT
"$build/monovert" examples/epma-map.bmp "$grey" >/dev/null
/usr/bin/convert examples/epma-map.bmp -strip doc/epma-map.png
/usr/bin/convert "$grey" -strip doc/epma-grey.png
