#!/usr/bin/env bash
# Times the folder job, `monovert MAPS GREY`, against `cp -r` of the same
# folder and against converting its maps one at a time in a shell loop, and
# reads the peak memory of the whole run, the program and its conversions.
#
#   bench/folder.sh [BUILD_DIR] [RUNS]      (defaults: build, 7)
#
# Builds nothing: build monovert and make_map first (the default preset).
# Three folders are made, each in subfolders as a session's maps are kept:
# 500 element maps of 512 × 512 as BMPs (20 folders of 25), the same 500 as
# PNGs (Pillow, /usr/bin/python3, zlib's default level), and 20 of
# 4096 × 4096 as BMPs (4 folders of 5); each is three maps made by
# examples/make_map (element map, enlarged, JPEG-like) copied under the
# elements' names.  They go to a temporary folder, removed at the end, on a
# tmpfs (/dev/shm) where there is one, so that every row reads and writes
# memory and none waits for the disk's writeback; TMPDIR chooses another
# place (the script prints the file system).  Some 2.5 GB at the largest.
#
# Each round runs every row of a folder once, in turn, with the output
# folder removed before each (untimed); each figure is the median over RUNS
# rounds, after one untimed round that fills the cache, and each ratio the
# median of the rounds' own ratios to `cp -r`.  The rows are timed by
# hyperfine (Debian's hyperfine: apt-get install hyperfine), one run of each
# per round, where it is installed, and by the shell's clock otherwise.
# The machine's load is printed with each table: other work on the machine
# slows every row of a round alike.  doc/performance.md keeps the figures
# measured and says what each row means.
set -euo pipefail
build=${1:-build}
runs=${2:-7}
monovert=$(realpath "$build/monovert")
make_map=$(realpath "$build/examples/make_map")
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
  work=$(mktemp -d -p /dev/shm)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
case $work$monovert in
  *[[:space:]]*) echo "folder.sh: the build and temporary folders' paths must hold no space" >&2; exit 2 ;;
esac
hyperfine=$(command -v hyperfine || true)
python=/usr/bin/python3
here=$(dirname "$0")
. "$here/timing.sh"

elements=(Fe Mg Si Al Ca Na K Ti Mn Cr Ni Co Cu Zn S P O C Ba Sr Zr V Cl F Pb)
kinds=("" --enlarged --jpeg-like)

# make_folder NAME SIDE FOLDERS PER_FOLDER EXT: the folder $work/NAME of
# FOLDERS subfolders of PER_FOLDER maps each, BMPs or PNGs.
make_folder() {
  local name=$1 side=$2 folders=$3 per=$4 ext=$5 k i j sub
  mkdir -p "$work/seed" "$work/$name"
  for k in 0 1 2; do
    "$make_map" ${kinds[$k]} "$side" "$side" "$work/seed/$k.bmp"
    if [ "$ext" = png ]; then
      "$python" -c 'import sys; from PIL import Image
Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2])' "$work/seed/$k.bmp" "$work/seed/$k.png"
    fi
  done
  for ((i = 1; i <= folders; i++)); do
    sub=$(printf '%s/%s/sample%02d' "$work" "$name" "$i")
    mkdir "$sub"
    for ((j = 0; j < per; j++)); do
      cp "$work/seed/$(((i + j) % 3)).$ext" "$sub/${elements[$j]}.$ext"
    done
  done
  rm -r "$work/seed"
}
make_folder small-bmp 512 20 25 bmp
make_folder small-png 512 20 25 png
make_folder large-bmp 4096 4 5 bmp

# One map at a time, as a shell loop would convert a folder: the grey map
# named as the folder job names it (Fe.bmp gives Fe-grey.bmp), each output
# subfolder made once.
cat >"$work/loop.sh" <<'EOF'
maps=$1 grey=$2 monovert=$3
for folder in "$maps"/*/; do
  sub=$grey/$(basename "$folder")
  mkdir -p "$sub"
  for f in "$folder"*.*; do
    name=${f##*/}
    "$monovert" "$f" "$sub/${name%.*}-grey.${name##*.}" >/dev/null
  done
done
EOF

# The peak memory of a command and every process below it, sampled from
# /proc every few milliseconds (a conversion of 512 × 512 lasts a few, so
# the samples may miss a moment between two): the sums of the processes'
# resident sets (RSS, which counts the program's and the libraries' shared
# pages once in each process) and of their proportional sets (PSS, shared
# pages divided among the processes that map them), and the most processes
# seen at once.  /usr/bin/time reads only the largest single process's.
cat >"$work/peak.py" <<'EOF'
import os, subprocess, sys, time
page = os.sysconf("SC_PAGE_SIZE")

def parents():
    found = {}
    for e in os.scandir("/proc"):
        if e.name.isdigit():
            try:
                with open(f"/proc/{e.name}/stat") as f:
                    found[int(e.name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    return found

def kib(pid, field):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
rss = pss = most = 0
while child.poll() is None:
    ppid = parents()
    tree, grew = {child.pid}, True
    while grew:
        below = {p for p, q in ppid.items() if q in tree} - tree
        grew = bool(below)
        tree |= below
    rss = max(rss, sum(kib(p, "Rss:") for p in tree))
    pss = max(pss, sum(kib(p, "Pss:") for p in tree))
    most = max(most, len(tree))
    time.sleep(0.002)
print(rss, pss, most, child.returncode)
EOF

load() { cut -d ' ' -f 1-3 /proc/loadavg; }

clock="the shell's clock"
[ -z "$hyperfine" ] || clock="hyperfine $("$hyperfine" --version | cut -d ' ' -f 2)"
memory=$(awk '/^MemTotal:/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)
echo "monovert $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, $memory GiB;" \
  "maps on $(stat -f -c %T "$work"); timed by $clock; median of $runs rounds, each row once a round, in turn"

# table TITLE MAPS FORMAT...: every row for the folder MAPS, FORMAT the
# extension of its maps; a BMP folder has the PNG row too.
table() {
  local title=$1 maps=$2 ext=$3 out=$work/out
  local labels=("\`cp -r\` (the floor)" "\`monovert MAPS GREY\` (the folder job)"
                "\`MONOVERT_THREADS=1 monovert MAPS GREY\`" "one map at a time (a shell loop)")
  local cmds=("cp -r $maps $out" "$monovert $maps $out" "env MONOVERT_THREADS=1 $monovert $maps $out"
              "bash $work/loop.sh $maps $out $monovert")
  if [ "$ext" = bmp ]; then
    labels+=("\`monovert --format=png MAPS GREY\`")
    cmds+=("$monovert --format=png $maps $out")
  fi
  local n=${#cmds[@]} r c
  local -a times=()
  echo
  echo "$title: load average $(load) at the start"
  echo
  for ((r = -1; r < runs; r++)); do
    local line=()
    if [ -n "$hyperfine" ]; then
      "$hyperfine" -N --runs 1 --style none --prepare "rm -rf $out" --export-json "$work/round.json" \
        "${cmds[@]}" >/dev/null
      read -ra line < <("$python" -c 'import json, sys
print(" ".join("%.3f" % (r["times"][0] * 1000) for r in json.load(open(sys.argv[1]))["results"]))' "$work/round.json")
    else
      for c in "${cmds[@]}"; do
        local words
        read -ra words <<<"$c"
        rm -rf "$out"
        line+=("$(wall "${words[@]}")")
      done
    fi
    rm -rf "$out"
    if [ "$r" -ge 0 ]; then times+=("${line[*]}"); fi
  done
  echo "| $title | ms | ratio to \`cp -r\` | target | met |"
  echo "|---|---|---|---|---|"
  for ((c = 0; c < n; c++)); do
    local ms ratio
    ms=$(printf '%s\n' "${times[@]}" | awk -v c=$((c + 1)) '{ print $c }' | median)
    ratio=$(printf '%s\n' "${times[@]}" | awk -v c=$((c + 1)) '{ printf "%.3f\n", $c / $1 }' | median)
    if [ "$c" -eq 1 ]; then
      printf '| %s | %s | %s | ≤ 1.25 | %s |\n' "${labels[$c]}" "$ms" "$ratio" \
        "$(awk -v r="$ratio" 'BEGIN { print (r <= 1.25) ? "yes" : "no" }')"
    elif [ "$c" -eq 0 ]; then
      printf '| %s | %s | 1 | – | – |\n' "${labels[$c]}" "$ms"
    else
      printf '| %s | %s | %s | – | – |\n' "${labels[$c]}" "$ms" "$ratio"
    fi
  done
  echo
  echo "Load average $(load) at the end."
  local rss pss most status single
  read -r rss pss most status < <("$python" "$work/peak.py" "$monovert" "$maps" "$out")
  rm -rf "$out"
  single=$(/usr/bin/time -f %M "$monovert" "$maps" "$out" 2>&1 >/dev/null | tail -n 1)
  rm -rf "$out"
  echo "Peak memory of \`monovert MAPS GREY\` and its conversions (sampled from /proc, exit status $status):" \
    "RSS summed $rss KiB, PSS summed $pss KiB, at most $most processes at once;" \
    "the largest single process (/usr/bin/time) $single KiB."
}

table "500 maps of 512 × 512, BMP" "$work/small-bmp" bmp
table "500 maps of 512 × 512, PNG" "$work/small-png" png
table "20 maps of 4096 × 4096, BMP" "$work/large-bmp" bmp
