# SPDX-License-Identifier: MIT
# Sourced by the benchmarks that time with hyperfine: rounds of short
# hyperfine runs of every command of a table, and the medians and ratios
# over the rounds. Expects $work and fail (bench/measure.sh).

med() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# measure KEY ROUNDS RUNS [hyperfine options --] command...: every round is one
# hyperfine run of all the commands, in turn forwards and backwards so that
# none gains by its place; KEY.i.median gets command i's medians (seconds),
# one a round. WARM is the number of warm-up runs of each command (1).
# PREPARES, when set, holds a command to run before each run of command i
# (never timed): hyperfine's --prepare, once for each command.
declare -A got
PREPARES=()
measure() {
  local key=$1 n=$2 r=$3 i k
  shift 3
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  local cmds=("$@") order=() prepares=() at
  for ((i = 0; i < n; i++)); do
    order=() prepares=()
    for ((k = 0; k < ${#cmds[@]}; k++)); do
      at=$k
      ((i % 2)) && at=$((${#cmds[@]} - 1 - k))
      order+=("${cmds[at]}")
      [ "${#PREPARES[@]}" = 0 ] || prepares+=(--prepare "${PREPARES[at]}")
    done
    # Without a shell, unless the options name one (whose own cost
    # hyperfine measures and takes off).
    local shell=(-N) o
    for o in "${opts[@]}"; do [[ $o == -S || $o == --shell* ]] && shell=(); done
    hyperfine "${shell[@]}" -w "${WARM:-1}" -r "$r" --style none "${opts[@]}" "${prepares[@]}" \
      --export-csv "$work/hf.csv" "${order[@]}" \
      >"$work/hf.log" 2>&1 || { cat "$work/hf.log" >&2; fail "hyperfine failed: ${cmds[*]}"; }
    while IFS=, read -r k median; do
      ((i % 2)) && k=$((${#cmds[@]} - 1 - k))
      got[$key.$k.median]+="$median "
    done < <(awk -F, 'NR > 1 {print NR - 2 "," $4}' "$work/hf.csv")
  done
}
values() { tr ' ' '\n' <<<"${got[$1]}" | grep .; }
ms() { values "$1.median" | med | awk '{printf "%.3f ms", $1 * 1e3}'; }
sec() { values "$1.median" | med | awk '{printf "%.3f s", $1}'; }
# A ratio within each round of command i to command j: median (min-max).
ratio() {
  local key=$1 i=$2 j=$3
  paste -d' ' <(values "$key.$i.median") <(values "$key.$j.median") | awk '{print $1 / $2}' >"$work/r"
  printf "%.2f (%.2f-%.2f)" "$(med <"$work/r")" "$(sort -g "$work/r" | head -1)" "$(sort -g "$work/r" | tail -1)"
}
ratio_value() { paste -d' ' <(values "$1.$2.median") <(values "$1.$3.median") | awk '{print $1 / $2}' | med; }
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {ok = (op == "<=") ? v <= g : v >= g; print ok ? "met" : "MISSED"}'; }
