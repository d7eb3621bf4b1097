#!/bin/sh
# The README's lines for reading the messages in Japanese (the ```sh block of
# its "## Usage" section), run as printed, on a terminal with no locale set,
# in a folder holding the sample map as Fe_map.bmp, with PROGRAM's folder
# first in PATH: each line must convert the map and show the completion line
# as UTF-8.
#
#   readme_usage_test.sh SOURCE_DIR PROGRAM WORK_DIR
set -eu
source=$1 program=$2 work=$3
rm -rf "$work"
mkdir -p "$work/bin"
awk '$0 == "## Usage" { on = 1; next }
     on && /^## / { exit }
     on && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$work/lines.sh"
[ -s "$work/lines.sh" ] || { echo "no \`\`\`sh block in the README's section \"## Usage\"" >&2; exit 1; }
echo "the README's lines:"
cat "$work/lines.sh"
ln -s "$(realpath "$program")" "$work/bin/monovert"
cp "$source/examples/epma-map.bmp" "$work/Fe_map.bmp"
"$program" "$work/Fe_map.bmp" "$work/expected.bmp" >/dev/null

done=$(printf '\345\207\246\347\220\206\343\201\214\345\256\214\344\272\206\343\201\227\343\201\276\343\201\227\343\201\237') # 処理が完了しました, UTF-8
lines=$(grep -c . "$work/lines.sh")
# Each line alone, on a terminal (script's), with no locale set.
n=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  n=$((n + 1))
  rm -f "$work/Fe_grey.bmp"
  printf '%s\n' "$line" >"$work/line.sh"
  (cd "$work" && env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE -u LC_MESSAGES PATH="$work/bin:$PATH" \
     script -qec "sh -eu line.sh" /dev/null </dev/null >"$work/out-$n.txt")
  grep -q "$done" "$work/out-$n.txt" || { echo "line $n shows no UTF-8 completion line:" >&2; cat "$work/out-$n.txt" >&2; exit 1; }
  cmp "$work/expected.bmp" "$work/Fe_grey.bmp" || { echo "line $n: Fe_grey.bmp is not the grey map" >&2; exit 1; }
done <"$work/lines.sh"
[ "$n" -eq "$lines" ] && [ "$n" -ge 1 ]
# And garbled without them: the first word of the completion line as code page 932 bytes.
(cd "$work" && env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE -u LC_MESSAGES script -qec "bin/monovert Fe_map.bmp Fe_grey.bmp" /dev/null \
   </dev/null >"$work/plain.txt")
! grep -q "$done" "$work/plain.txt" || { echo "UTF-8 already with no locale set: the lines are not needed" >&2; exit 1; }
echo "each of the $n lines converts the map and shows its messages in UTF-8"
