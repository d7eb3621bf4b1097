# Timing for the bench scripts (sourced): monovert's whole-process wall time
# against a reference command, run alternately.  Needs $monovert.

# Wall time of one command in milliseconds, standard output discarded.
wall() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A command run before each of monovert's runs, untimed (none when empty).
prepare=()

# ratio N INPUT OUTPUT REFERENCE...: monovert INPUT OUTPUT and the reference
# alternately, N times after three untimed rounds that warm the cache; prints
# the median times and the median of the ratios.
ratio() {
  local n=$1 input=$2 output=$3; shift 3
  local ratios=() mine=() theirs=()
  for _ in 1 2 3; do "$monovert" "$input" "$output" >/dev/null; "$@" >/dev/null; done
  for ((i = 0; i < n; i++)); do
    local m r
    [ ${#prepare[@]} -eq 0 ] || "${prepare[@]}"
    m=$(wall "$monovert" "$input" "$output")
    r=$(wall "$@")
    mine+=("$m"); theirs+=("$r")
    ratios+=("$(awk -v a="$m" -v b="$r" 'BEGIN { printf "%.3f\n", a / b }')")
  done
  printf '%s %s %s\n' "$(printf '%s\n' "${mine[@]}" | median)" \
    "$(printf '%s\n' "${theirs[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
}

# row LABEL MONOVERT_MS OTHER_MS RATIO [TARGET_RATIO]: a markdown table row,
# with dashes for the target where there is none.
row() {
  if [ $# -lt 5 ]; then
    printf '| %s | %s | %s | %s | – | – |\n' "$1" "$2" "$3" "$4"
    return
  fi
  local met
  met=$(awk -v r="$4" -v t="$5" 'BEGIN { print (r <= t) ? "yes" : "no" }')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "≤ $5" "$met"
}
