#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Image formats: what a disk read through qemu-nbd costs, side by side with
# the raw image and with what a user would run instead, and that a raw
# image costs what it did. Every figure is the median of several runs with
# its spread (min-max), after one warm-up run that also checks the output.
#
#   bench/formats.sh                        the current tree
#   BENCH_BASELINE=REV bench/formats.sh     also a build of git revision REV,
#                                           for -t on the raw image before and after
#
#   BENCH_RUNS=N      rounds for the scans (default 5); the short runs take 5 x N
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the images go (default: a new temporary directory,
#                     removed at the end; needs about 2.2 GB)
#
# The table is also written to bench/out/formats.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
unset KORVELT_FD0 KORVELT_FD1 KORVELT_HD1 KORVELT_HD2 KORVELT_HD3 KORVELT_DOS KORVELT_BOOT \
      KORVELT_CWD KORVELT_SELF KORVELT_CLOCK COMSPEC KORVELT_LOCK_WAIT

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-5}
fast_runs=$((runs * 5))
build=${BENCH_BUILD:-$root/build-bench}
jobs=$(nproc)
((jobs > 8)) && jobs=8

. "$root/bench/measure.sh"

PATH=$PATH:/usr/sbin:/sbin
for tool in cmake mcopy mattrib mkfs.fat sfdisk qemu-img qemu-nbd nbdcopy nbdinfo truncate awk; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (mtools, dosfstools, fdisk, qemu-utils, libnbd-bin)"
done
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5 (EPOCHREALTIME)"

# --- the binaries -------------------------------------------------------------
release() {   # source dir, build dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
  cmake --build "$2" -j "$jobs" --target korvelt >/dev/null
  [ -x "$2/korvelt" ] || fail "no binary at $2/korvelt"
}
echo "building $build ..." >&2
release "$root" "$build"
kor=$build/korvelt
base=""
if [ -n "${BENCH_BASELINE:-}" ]; then
  echo "building $BENCH_BASELINE ..." >&2
  mkdir -p "$work/baseline"
  git -C "$root" archive "$BENCH_BASELINE" | tar -x -C "$work/baseline"
  release "$work/baseline" "$work/baseline/build"
  base=$work/baseline/build/korvelt
fi

# --- images -------------------------------------------------------------------
payloads

# The 504 MB PC of bench/run.sh: 1024 x 16 x 63, one FAT16 partition from
# sector 63, installed once; and the same disk as qcow2.
pc_img=$work/pc.img
pc_qcow2=$work/pc.qcow2
echo "making images in $work ..." >&2
truncate -s $((1024 * 16 * 63 * 512)) "$pc_img"
echo "start=63, size=$((1024 * 16 * 63 - 63)), type=6, bootable" | run_logged sfdisk -q "$pc_img"
fat16_with_files "$pc_img" 63 $((1024 * 16 * 63 - 63)) 1
KORVELT_HD0=$pc_img KORVELT_HD0_CHS=1024,16,63 KORVELT_SELF='C:\KORVELT.EXE' "$kor" -i </dev/null >/dev/null ||
  fail "install on the 504 MB PC failed"
run_logged qemu-img convert -f raw -O qcow2 "$pc_img" "$pc_qcow2"

# 1 GiB of data, 130 cylinders of 255 x 63 sectors, with a record in a FAT16
# partition in its last two: a disk that is full, so that neither reader can
# skip what qcow2 leaves unallocated.
scan_img=$work/scan.img
scan_qcow2=$work/scan.qcow2
scan_bytes=1073741824
scan_cyl=$((scan_bytes / (255 * 63 * 512)))
head -c "$scan_bytes" /dev/urandom >"$scan_img"
start=$(((scan_cyl - 2) * 255 * 63))
echo "start=$start, size=$((2 * 255 * 63)), type=6, bootable" | run_logged sfdisk -q "$scan_img"
fat16_with_files "$scan_img" "$start" $((2 * 255 * 63)) 1
KORVELT_HD0=$scan_img KORVELT_HD0_CHS=$scan_cyl,255,63 KORVELT_SELF='C:\KORVELT.EXE' "$kor" -i </dev/null \
  >/dev/null || fail "install on the scan disk failed"
run_logged qemu-img convert -f raw -O qcow2 "$scan_img" "$scan_qcow2"
rm -f "$scan_img"
scanned=$((scan_cyl * 255 * 63 * 512))

# --- measuring ----------------------------------------------------------------
checking=0
out=/dev/null

on_pc() { KORVELT_HD0=$1 KORVELT_HD0_CHS=1024,16,63 KORVELT_SELF='C:\KORVELT.EXE' "${@:2}"; }
fine() { [ "$checking" = 0 ] || grep -q 'everything looks fine' "$work/out"; }
test_raw() { on_pc "$pc_img" "$kor" -t </dev/null >"$out" 2>&1 && fine; }
test_raw_before() { on_pc "$pc_img" "$base" -t </dev/null >"$out" 2>&1 && fine; }
test_qcow2() { on_pc "$pc_qcow2" "$kor" -t </dev/null >"$out" 2>&1 && fine; }
quick_qcow2() { on_pc "$pc_qcow2" "$kor" -q </dev/null >"$out" 2>&1 && fine; }
scan_qcow2() {
  printf nn | KORVELT_HD0=$scan_qcow2 KORVELT_HD0_CHS=$scan_cyl,255,63 "$kor" -e >"$out" 2>&1 ||
    return 1
  [ "$checking" = 0 ] || { grep -q '\*' "$work/out" && grep -q 'No changes on hard disk 0' "$work/out"; }
}
# Reference: the size alone, from a qemu-nbd started by libnbd's nbdinfo.
nbdinfo_qcow2() { nbdinfo --size -- [ qemu-nbd -f qcow2 --read-only "$pc_qcow2" ] >"$out" 2>&1 &&
  { [ "$checking" = 0 ] || grep -qx 528482304 "$work/out"; }; }
nbdcopy_qcow2() { nbdcopy -- [ qemu-nbd -f qcow2 "$scan_qcow2" ] null:; }
# The 504 MB PC as qcow2 is mostly clusters never allocated: what reads as
# zeros need not travel.
sparse_scan() {
  printf nn | KORVELT_HD0=$pc_qcow2 KORVELT_HD0_CHS=1024,16,63 "$1" -e >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || { grep -q '\*' "$work/out" && grep -q 'No changes on hard disk 0' "$work/out"; }
}
scan_sparse() { sparse_scan "$kor"; }
scan_sparse_before() { sparse_scan "$base"; }
nbdcopy_sparse() { nbdcopy -- [ qemu-nbd -f qcow2 "$pc_qcow2" ] null:; }

echo "-t on raw and qcow2 ..." >&2
names=(test_raw test_qcow2 quick_qcow2 nbdinfo_qcow2)
[ -n "$base" ] && names+=(test_raw_before)
rounds "$fast_runs" "${names[@]}"
echo "-e over 1 GiB of qcow2, and nbdcopy ..." >&2
rounds "$runs" scan_qcow2 nbdcopy_qcow2
echo "-e over the 504 MB PC as qcow2, and nbdcopy ..." >&2
names=(scan_sparse nbdcopy_sparse)
[ -n "$base" ] && names+=(scan_sparse_before)
rounds "$fast_runs" "${names[@]}"
# KORVELT's own peak resident set, read while it waits for its first answer
# (GNU time would report the larger qemu-nbd, a child of it).
rm -f "$work/keys"
mkfifo "$work/keys"
KORVELT_HD0=$scan_qcow2 KORVELT_HD0_CHS=$scan_cyl,255,63 "$kor" -e <"$work/keys" >"$work/out" 2>&1 &
scanner=$!
exec 7>"$work/keys"
for ((i = 0; i < 600; i++)); do
  grep -q 'Put master boot record' "$work/out" && break
  sleep 0.1
done
rss_scan=$(awk '/^VmHWM:/ {print $2}' "/proc/$scanner/status")
printf nn >&7
exec 7>&-
wait "$scanner" || fail "the memory run failed"

# What a raw image's run starts and opens: no process, no socket; and what
# -t on qcow2 receives from qemu-nbd.
children="not measured (strace not installed)"
received() {   # PROGRAM: bytes KORVELT -t on the qcow2 image receives over its socket
  on_pc "$pc_qcow2" strace -qq -o "$work/recv" -e trace=recvfrom,recvmsg "$1" -t </dev/null >/dev/null 2>&1 ||
    fail "strace of -t on qcow2 failed"
  awk '$NF ~ /^[0-9]+$/ {s += $NF} END {print s + 0}' "$work/recv"
}
got_bytes="not measured (strace not installed)"
if command -v strace >/dev/null; then
  got_bytes="$(received "$kor") bytes"
  [ -z "$base" ] || got_bytes+=", $(received "$base") bytes from the build of $BENCH_BASELINE"
fi
if command -v strace >/dev/null; then
  on_pc "$pc_img" strace -f -qq -o "$work/strace" -e trace=clone,clone3,fork,vfork,execve,socket,connect \
    "$kor" -t </dev/null >/dev/null 2>&1 || fail "strace of -t failed"
  children="$(grep -cv 'execve(' "$work/strace" || true) (strace: clone, fork, execve after the start, socket, connect)"
fi

# --- the table ----------------------------------------------------------------
report() {
  local cpu
  cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r);"
  echo "KORVELT $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), Release build;"
  echo "$(qemu-nbd --version | head -n 1), $(nbdcopy --version | head -n 1)."
  echo "Medians of $runs rounds (the scans) or $fast_runs rounds (the rest), min-max in brackets;"
  echo "page cache warm. MB = 10^6 bytes."
  echo
  echo "### -t on the 504 MB PC, raw and qcow2"
  echo
  echo "| command | time | against -t on raw |"
  echo "|---|---:|---:|"
  echo "| KORVELT -t, raw | $(time_ms test_raw) | 1 |"
  if [ -n "$base" ]; then
    echo "| KORVELT -t, raw, built from $BENCH_BASELINE | $(time_ms test_raw_before) |" \
      "$(ratio "$(median test_raw_before)" "$(median test_raw)") |"
  fi
  echo "| KORVELT -t, qcow2 | $(time_ms test_qcow2) | $(ratio "$(median test_qcow2)" "$(median test_raw)") |"
  echo "| KORVELT -q, qcow2 | $(time_ms quick_qcow2) | $(ratio "$(median quick_qcow2)" "$(median test_raw)") |"
  echo "| nbdinfo --size -- [ qemu-nbd -f qcow2 --read-only IMG ] | $(time_ms nbdinfo_qcow2) |" \
    "$(ratio "$(median nbdinfo_qcow2)" "$(median test_raw)") |"
  echo
  echo "Processes started and sockets opened by -t on the raw image: $children."
  echo "Received by -t on qcow2 from qemu-nbd: $got_bytes (the files and sectors it reads: 176 KB)."
  echo
  echo "### -e over a 1 GiB qcow2 against nbdcopy"
  echo
  echo "| program | bytes read | time | MB/s |"
  echo "|---|---:|---:|---:|"
  echo "| KORVELT -e, \"nn\" | $scanned | $(time_s scan_qcow2) | $(rate "$scanned" scan_qcow2) |"
  echo "| nbdcopy -- [ qemu-nbd -f qcow2 IMG ] null: | $scan_bytes | $(time_s nbdcopy_qcow2) |" \
    "$(rate "$scan_bytes" nbdcopy_qcow2) |"
  echo
  local kr nr
  kr=$(awk -v b="$scanned" -v t="$(median scan_qcow2)" 'BEGIN {print b / t}')
  nr=$(awk -v b="$scan_bytes" -v t="$(median nbdcopy_qcow2)" 'BEGIN {print b / t}')
  echo "KORVELT / nbdcopy throughput: $(judged "$kr" "$nr" ">=" 0.8) (goal >= 0.8)."
  echo "Peak resident set of KORVELT -e, its own process without qemu-nbd's: $rss_scan KB."
  echo
  echo "### -e over the 504 MB PC as qcow2 (mostly never allocated) against nbdcopy"
  echo
  echo "| command | time | against nbdcopy |"
  echo "|---|---:|---:|"
  echo "| KORVELT -e, \"nn\" | $(time_ms scan_sparse) | $(judged "$(median scan_sparse)" "$(median nbdcopy_sparse)" "<=" 1.5) (goal <= 1.5) |"
  if [ -n "$base" ]; then
    echo "| KORVELT -e, built from $BENCH_BASELINE | $(time_ms scan_sparse_before) |" \
      "$(ratio "$(median scan_sparse_before)" "$(median nbdcopy_sparse)") |"
  fi
  echo "| nbdcopy -- [ qemu-nbd -f qcow2 IMG ] null: | $(time_ms nbdcopy_sparse) | 1 |"
}

mkdir -p "$root/bench/out"
report | tee "$root/bench/out/formats.md"
