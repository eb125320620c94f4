#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, runs each for a bounded time
# from its seed corpus, and prints how many inputs each one ran. Fails when
# a harness finds a crash, a hang, a leak or undefined behaviour; the input
# that did it is left in build-fuzz/artifacts/.
#   FUZZ_SECONDS=30 tools/fuzz.sh      seconds per harness
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
dir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVELT_FUZZ=ON -DKORVELT_TESTS=OFF -DKORVELT_WERROR=ON >/dev/null
harnesses=()
for src in fuzz/*_fuzz.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$jobs" --target "${harnesses[@]}"

# One harness: a working corpus grown from the committed seeds, so that the
# seeds stay as they are.
run() {
  local name="$1"
  local corpus="$dir/corpus/$name" artifacts="$dir/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  "$dir/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$name" \
    >"$dir/$name.log" 2>&1
}

# The harnesses share the cores, each on its own.
pids=()
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run "$name" &
  pids+=("$!")
done

failed=0
for i in "${!harnesses[@]}"; do
  name=${harnesses[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$name.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${runs:-0} executions in ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz: $name: FAILED after ${runs:-?} executions (exit status $status):"
    grep -E "^(==[0-9]+==|SUMMARY|.*runtime error|artifact_prefix|Test unit written)" "$dir/$name.log" | head -20 || true
  fi
done
exit "$failed"
