#!/bin/sh
# The package's offline install (python/README.md, section "Installing"),
# read from there and run as it is printed, as on a clean Debian 12: on a
# copy of the checkout, with a home of its own, and with Debian's Python
# packages cut down to those that its apt-get line installs (the packages
# it names, and what apt brings with them: their Depends, Pre-Depends and
# Recommends, as far as they are installed here).  Everything else in
# /usr/lib/python3/dist-packages and in /usr/local is hidden in a mount
# namespace of its own, and the user's own site is left out.  (A folder
# that several packages share is seen whole.)  The environment the recipe
# makes then imports what the examples need, and not what it lacks.  Where
# no mount namespace is to be had (a container without privileges, user
# namespaces turned off), the test is skipped (status 77), saying why.
#
#   readme_install_test.sh SOURCE_DIR WORK_DIR
set -eu
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work/home" "$work/checkout" "$work/all-packages" "$work/probe/a" "$work/probe/b"

# The hiding tried first, on folders of the test's own: a bind mount and a
# tmpfs over it.
[ "$(id -u)" = 0 ] && share=--mount || share="--mount --map-root-user"
# shellcheck disable=SC2086,SC2016
if ! why=$(unshare $share sh -c 'mount --bind "$1" "$2" && mount -t tmpfs none "$1"' sh "$work/probe/a" "$work/probe/b" 2>&1); then
  echo "skipped: no mount namespace here to hide Python's other packages in (unshare $share, then mount): ${why:-refused}"
  exit 77
fi

# The block without the package index: the first sh block of the part
# that begins with the apt-get line.
awk '/^## Installing$/ { found = 1 }
     found && /^```sh$/ { inside = 1; first = 1; next }
     inside && /^```$/ { if (taken) exit; inside = 0; next }
     inside && first && /^apt-get install / { taken = 1 }
     inside { first = 0; if (taken) print }' "$source/python/README.md" >"$work/recipe.sh"
packages=$(sed -n '1s/^apt-get install //p' "$work/recipe.sh")
if [ -z "$packages" ]; then
  echo "no apt-get install line first in python/README.md's install block" >&2
  exit 1
fi
sed 1d "$work/recipe.sh" >"$work/recipe-rest.sh"
echo "packages named: $packages"

# What apt installs for them, of what is installed here.
# shellcheck disable=SC2086
apt-cache depends --recurse --installed --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances $packages | grep -v '^[ <]' | sort -u >"$work/closure"
for package in $packages; do
  grep -qx "$package" "$work/closure" || { echo "$package is not installed here" >&2; exit 1; }
done
xargs dpkg -L <"$work/closure" 2>/dev/null | grep -E '^/usr/lib/python3/dist-packages/[^/]+$' | sort -u \
  >"$work/seen"

# The checkout as the README's reader has it: what the module's build reads.
for name in CMakeLists.txt LICENSE README.md src examples python; do
  cp -R "$source/$name" "$work/checkout/"
done
rm -rf "$work/checkout/python/build" "$work/checkout/python/dist" "$work/checkout/python"/*.egg-info

# shellcheck disable=SC2086
unshare $share sh -eu -c '
  work=$1
  dist=/usr/lib/python3/dist-packages
  mount --bind "$dist" "$work/all-packages"
  mount -t tmpfs none "$dist"
  while read -r path; do
    ln -s "$work/all-packages/${path##*/}" "$dist/${path##*/}"
  done <"$work/seen"
  for local in /usr/local/lib/python3*; do
    [ -d "$local" ] && mount -t tmpfs none "$local"
  done
  cd "$work/checkout"
  export HOME="$work/home" PYTHONNOUSERSITE=1
  unset PYTHONPATH VIRTUAL_ENV
  echo "the recipe, as printed:"
  cat "$work/recipe-rest.sh"
  sh -eux "$work/recipe-rest.sh"
  ls python/dist/monovert-*.tar.gz python/dist/monovert-*.whl
  env=$(sed -n "s|^/usr/bin/python3 -m venv --system-site-packages \(.*\)$|\1|p" "$work/recipe-rest.sh")
  env=$(eval echo "$env")
  "$env/bin/python" - <<PY
import importlib, numpy as np, monovert
assert monovert.gray(np.array([255, 255, 0], np.uint8)) == 147
for name in ["PIL.Image", "dask.array", "distributed"]:  # the examples
    importlib.import_module(name)
try:
    import hypothesis  # installed here, but by none of the packages named
except ImportError:
    print("the environment sees the packages named, and no others")
else:
    raise SystemExit("hypothesis seen: the hiding failed")
PY
' sh "$work"
