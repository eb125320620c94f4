# SPDX-License-Identifier: MIT
# Sourced by the benchmarks: the shared steps of making images and of
# timing commands. Every figure is the median of several runs with its
# spread (min-max), after one warm-up run that also checks the output.
# Sets $work; payloads expects $kor, the binary.

fail() { echo "bench: $*" >&2; exit 1; }

# The images' directory: BENCH_DIR, kept, or a new one removed at the end.
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d -t korvelt-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

run_logged() {   # runs a command, its output kept for when it fails
  "$@" >"$work/tool.log" 2>&1 || { cat "$work/tool.log" >&2; fail "failed: $*"; }
}

payloads() {
  head -c 40960 /dev/urandom >"$work/io.sys"
  head -c 38912 /dev/urandom >"$work/msdos.sys"
  head -c 55296 /dev/urandom >"$work/command.com"
  head -c "$(stat -c %s "$kor")" /dev/urandom >"$work/korvelt.exe"
}

# A FAT16 volume of `sectors` at `start` with the DOS files on it.
fat16_with_files() {
  local img=$1 start=$2 sectors=$3 self=$4
  run_logged mkfs.fat -F 16 --offset "$start" -h "$start" "$img" $((sectors / 2))
  local vol=$img@@$((start * 512))
  run_logged mcopy -i "$vol" "$work/io.sys" ::IO.SYS
  run_logged mcopy -i "$vol" "$work/msdos.sys" ::MSDOS.SYS
  run_logged mcopy -i "$vol" "$work/command.com" ::COMMAND.COM
  run_logged mattrib -i "$vol" +r +h +s ::IO.SYS ::MSDOS.SYS
  if [ "$self" = 1 ]; then run_logged mcopy -i "$vol" "$work/korvelt.exe" ::KORVELT.EXE; fi
}

declare -A us   # name -> wall times in microseconds, blank separated

# Runs NAME_prep first when there is one; it is never timed.
prep() { if declare -F "$1_prep" >/dev/null; then "$1_prep"; fi; }

# rounds N NAME...: every NAME is a function; one warm-up run of each, whose
# output is checked, then N rounds that run each once, in turn, so that load
# from elsewhere falls on all of them alike.
rounds() {
  local n=$1 name s e i
  shift
  for name; do
    prep "$name"
    checking=1 out=$work/out
    "$name" || fail "$name: the warm-up run failed"
    checking=0 out=/dev/null
    us[$name]=""
  done
  for ((i = 0; i < n; i++)); do
    for name; do
      prep "$name"
      s=${EPOCHREALTIME/[.,]/}
      "$name" || fail "$name: a timed run failed"
      e=${EPOCHREALTIME/[.,]/}
      us[$name]+="$((e - s)) "
    done
  done
}

# median min max of a name's times, in microseconds
stats() { tr ' ' '\n' <<<"${us[$1]}" | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)], a[1], a[NR]}'; }
median() { local m _; read -r m _ <<<"$(stats "$1")"; echo "$m"; }
# "1.234 s (1.200-1.300)" or in ms
time_s() { stats "$1" | awk '{printf "%.3f s (%.3f-%.3f)", $1 / 1e6, $2 / 1e6, $3 / 1e6}'; }
time_ms() { stats "$1" | awk '{printf "%.2f ms (%.2f-%.2f)", $1 / 1e3, $2 / 1e3, $3 / 1e3}'; }
# MB/s (10^6 bytes) at the median, with the spread from the slowest and fastest run
rate() { stats "$2" | awk -v b="$1" '{printf "%.0f (%.0f-%.0f)", b / $1, b / $3, b / $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# "0.12 met": a / b shown rounded, judged unrounded against the goal
judged() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f ", a / b}'; verdict "$(awk -v a="$1" -v b="$2" 'BEGIN {print a / b}')" "$3" "$4"; }
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {
  ok = (op == ">=") ? v >= g : (op == "<=") ? v <= g : (op == ">") ? v > g : v < g
  print ok ? "met" : "MISSED" }'; }

