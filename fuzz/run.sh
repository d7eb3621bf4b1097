#!/usr/bin/env bash
# Fuzzes monovert with AFL++ for SECONDS in all, four targets, two side by
# side for half the time each, all built with AddressSanitizer and
# UndefinedBehaviorSanitizer:
# - the program itself, the input file from the fuzzer: from BMP seeds into
#   a scratch BMP, from PNG seeds into a scratch TIFF, from TIFF seeds into
#   a scratch PNG (each reader, and each writer);
# - the per-pixel path in process (gray_pixels_fuzz.cpp).
#
#   fuzz/run.sh [SECONDS]      (default 60)
#
# Exits non-zero, naming the saved inputs, when a target crashed, a
# sanitizer reported, or a run took over a second (inputs are at most 8 KiB).
# The build and the findings stay in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
work=$build/run

CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMONOVERT_SANITIZE=ON -DMONOVERT_FUZZ=ON -DMONOVERT_TESTS=OFF -DMONOVERT_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target monovert gray_pixels_fuzz >/dev/null
rm -rf "$work"
mkdir -p "$work"
fuzz/make-seeds.sh "$work/seeds"

# A machine set up for fuzzing has no frequency scaling and a core_pattern
# that AFL can see crashes through; a CI machine is not, and need not be.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_UI=1 AFL_FAST_CAL=1 AFL_SKIP_CRASHES=0
# A sanitizer report must end the run as a crash, not as an exit status.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0

half=$(((seconds + 1) / 2))
fuzz() { # NAME SEEDS COMMAND...
  local name=$1 seeds=$2; shift 2
  afl-fuzz -V "$half" -t 1000 -G 8192 -i "$seeds" -o "$work/$name" -- "$@" \
    >"$work/$name.log" 2>&1 || { echo "afl-fuzz on $name failed: $work/$name.log"; return 1; }
}
status=0
fuzz program "$work/seeds/program" "$build/monovert" @@ "$work/scratch.bmp" &
first=$!
fuzz pixels "$work/seeds/pixels" "$build/fuzz/gray_pixels_fuzz" || status=1
wait "$first" || status=1
fuzz png "$work/seeds/png" "$build/monovert" @@ "$work/scratch.tif" &
first=$!
fuzz tiff "$work/seeds/tiff" "$build/monovert" @@ "$work/scratch.png" || status=1
wait "$first" || status=1

for name in program pixels png tiff; do
  stats=$work/$name/default/fuzzer_stats
  [ -f "$stats" ] || { tail -20 "$work/$name.log"; status=1; continue; }
  field() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
  echo "$name: $(field execs_done) executions, $(field corpus_count) inputs in the corpus," \
       "$(field bitmap_cvg) of the coverage map, $(field saved_crashes) crashes, $(field saved_hangs) hangs"
  for found in "$work/$name"/default/{crashes,hangs}/id*; do
    [ -e "$found" ] || continue
    echo "saved: $found"
    status=1
  done
done
exit "$status"
