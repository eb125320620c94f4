#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Image formats: a disk that is no raw file, beside the same disk raw and
# beside what qemu's own tools take for it, measured with hyperfine as
# bench/run.sh measures (bench/hyperfine.sh): each round one hyperfine run
# of every command of a table, a ratio taken within each round, its median
# over the rounds with the min-max. Every command reads the disk that a
# symbolic link points at, which hyperfine's --prepare sets for it before
# each of its runs, untimed: so that no wrapper's time is in the figures.
#
#   bench/formats.sh                      about four minutes; 3 GB in a temporary directory
#   BENCH_QUICK=1 bench/formats.sh        fewer rounds
#   BENCH_BASELINE=REV bench/formats.sh   also a build of git revision REV in the same runs
#
#   BENCH_ROUNDS=N    rounds of the short tables (41; quick 11); the scans get a fifth
#   BENCH_RUNS=N      runs of each command in a round (3)
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the images go (default: a new temporary directory, removed)
#
# The report also goes to bench/out/formats.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
unset KORVELT_FD0 KORVELT_FD1 KORVELT_HD0 KORVELT_HD0_CHS KORVELT_HD1 KORVELT_HD2 KORVELT_HD3 KORVELT_DOS \
      KORVELT_BOOT KORVELT_CWD KORVELT_SELF KORVELT_CLOCK KORVELT_TRACE KORVELT_LOCK_WAIT COMSPEC

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${BENCH_QUICK:-0}" = 1 ]; then rounds=${BENCH_ROUNDS:-11}; else rounds=${BENCH_ROUNDS:-41}; fi
runs=${BENCH_RUNS:-3}
scan_rounds=$((rounds / 5 + 1))
build=${BENCH_BUILD:-$root/build-bench}

. "$root/bench/measure.sh"
. "$root/bench/hyperfine.sh"

PATH=$PATH:/usr/sbin:/sbin
. "$root/tools/install-missing.sh"
install_missing hyperfine:hyperfine cmake:cmake g++:g++ mcopy:mtools mkfs.fat:dosfstools sfdisk:fdisk \
  /usr/bin/time:time qemu-img:qemu-utils qemu-nbd:qemu-utils nbdcopy:libnbd-bin nbdinfo:libnbd-bin strace:strace
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5"

# --- the program as installed, and the one before -------------------------------
release() {   # source dir, build dir: the installed program's path
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
  cmake --build "$2" -j 4 >/dev/null
  cmake --install "$2" --prefix "$2/root" >/dev/null
  [ -x "$2/root/bin/korvelt" ] || fail "no program in $2/root/bin"
  echo "$2/root/bin/korvelt"
}
echo "building $build ..." >&2
kor=$(release "$root" "$build")
base=""
if [ -n "${BENCH_BASELINE:-}" ]; then
  echo "building $BENCH_BASELINE ..." >&2
  mkdir -p "$work/baseline"
  git -C "$root" archive "$BENCH_BASELINE" | tar -x -C "$work/baseline"
  base=$(release "$work/baseline" "$work/baseline/build")
fi

# --- images -------------------------------------------------------------------
# The files of an MS-DOS 6.22 boot disk and a program file of a DOS
# program's size, as bench/run.sh has them.
payloads
head -c 35840 /dev/urandom >"$work/korvelt.exe"
formats=(qcow2 vdi vhdx vmdk)
echo "making images in $work ..." >&2
rm -rf "$work/fd" "$work"/pc.* "$work"/fd.* "$work"/scan.*
# The 504 MB PC: 1024 x 16 x 63, one FAT16 partition from sector 63, its
# checksum file installed, and the same disk in each format.
pc=$work/pc
truncate -s $((1024 * 16 * 63 * 512)) "$pc.raw"
echo "start=63, size=$((1024 * 16 * 63 - 63)), type=6, bootable" | run_logged sfdisk -q "$pc.raw"
fat16_with_files "$pc.raw" 63 $((1024 * 16 * 63 - 63)) 1
export KORVELT_SELF='C:\KORVELT.EXE'
pc_chs=KORVELT_HD0_CHS=1024,16,63
env KORVELT_HD0=$pc.raw $pc_chs "$kor" -i </dev/null >/dev/null || fail "install on the 504 MB PC failed"
for f in "${formats[@]}"; do run_logged qemu-img convert -f raw -O "$f" "$pc.raw" "$pc.$f"; done
# 200 floppies of 1.44 MB, raw and qcow2, each with its checksum file.
mkdir -p "$work/fd"
run_logged mkfs.fat -C "$work/fd.raw" 1440
for f in io.sys msdos.sys command.com korvelt.exe; do run_logged mcopy -i "$work/fd.raw" "$work/$f" "::${f^^}"; done
run_logged mattrib -i "$work/fd.raw" +r +h +s ::IO.SYS ::MSDOS.SYS
KORVELT_FD0=$work/fd.raw KORVELT_SELF='A:\KORVELT.EXE' "$kor" -i </dev/null >/dev/null ||
  fail "install on the floppy failed"
run_logged qemu-img convert -f raw -O qcow2 "$work/fd.raw" "$work/fd.qcow2"
for ((i = 0; i < 200; i++)); do
  cp "$work/fd.raw" "$work/fd/$i.raw"
  cp "$work/fd.qcow2" "$work/fd/$i.qcow2"
done
# 1 GiB of random data, 130 cylinders of 255 x 63 sectors, with a record in
# a FAT16 partition in its last two: nothing a reader may skip.
scan_cyl=130
scan=$work/scan
head -c $((scan_cyl * 255 * 63 * 512)) /dev/urandom >"$scan.raw"
start=$(((scan_cyl - 2) * 255 * 63))
echo "start=$start, size=$((2 * 255 * 63)), type=6, bootable" | run_logged sfdisk -q "$scan.raw"
fat16_with_files "$scan.raw" "$start" $((2 * 255 * 63)) 1
KORVELT_HD0=$scan.raw KORVELT_HD0_CHS=$scan_cyl,255,63 "$kor" -i </dev/null >/dev/null ||
  fail "install on the scan disk failed"
run_logged qemu-img convert -f raw -O qcow2 "$scan.raw" "$scan.qcow2"
# A file that head wrote 8 KiB at a time reads out of the page cache at
# half the speed of one written in large pieces (dd of it 0.18 s against
# 0.07 s here): copied once, the raw image is written as qemu-img wrote
# the qcow2, and the two compare as formats, not as page caches.
cp "$scan.raw" "$scan.tmp"
mv "$scan.tmp" "$scan.raw"

# Each command once, its output checked, before it is timed. A scan reads
# its answers from /dev/null, as hyperfine gives it: no, and no.
check() {   # PATTERN command (through sh)
  sh -c "$2" >"$work/out" 2>&1 </dev/null || true
  grep -q "$1" "$work/out" || { cat "$work/out" >&2; fail "unexpected output of: $2"; }
}
t_cmd() { echo "env KORVELT_HD0=$1 $pc_chs ${2:-$kor} -t"; }
e_cmd() { echo "env KORVELT_HD0=$1 ${3:-$pc_chs} ${2:-$kor} -e"; }
for img in "$pc.raw" "${formats[@]/#/$pc.}"; do
  check 'everything looks fine' "$(t_cmd "$img")"
  check 'No changes on hard disk 0' "$(e_cmd "$img")"
done

# --- measuring ----------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The disk of the next run: every timed command reads $disk, which its
# --prepare points at its own image.
disk=$work/disk
point() { PREPARES+=("ln -sfn $1 $disk"); }
timed() { point "$1"; cmds+=("$2"); }   # IMAGE COMMAND

echo "-t and -q on the 504 MB PC in each format ..." >&2
export KORVELT_HD0=$disk KORVELT_HD0_CHS=1024,16,63
PREPARES=() cmds=()
timed "$pc.raw" "$kor -t"
for f in "${formats[@]}"; do timed "$pc.$f" "$kor -t"; done
timed "$pc.raw" "$kor -q"
timed "$pc.qcow2" "$kor -q"
# The floor of any design that starts qemu-nbd for a read: libnbd's
# nbdinfo starting one and asking it the size.
timed "$pc.qcow2" "nbdinfo --size -- [ qemu-nbd -f qcow2 --read-only $pc.qcow2 ]"
if [ -n "$base" ]; then
  for f in raw "${formats[@]}"; do timed "$pc.$f" "$base -t"; done
fi
measure t "$rounds" "$runs" -- "${cmds[@]}"

echo "-e over the 504 MB PC, mostly unallocated, and nbdcopy ..." >&2
PREPARES=() cmds=()
timed "$pc.qcow2" "$kor -e"
timed "$pc.qcow2" "nbdcopy -- [ qemu-nbd -f qcow2 --read-only $pc.qcow2 ] null:"
timed "$pc.raw" "$kor -e"
[ -z "$base" ] || timed "$pc.qcow2" "$base -e"
measure sparse "$rounds" "$runs" -- "${cmds[@]}"

echo "-e over 1 GiB of data, qcow2 and raw, and nbdcopy ..." >&2
export KORVELT_HD0_CHS=$scan_cyl,255,63
check 'No changes on hard disk 0' "$(e_cmd "$scan.qcow2" "" "KORVELT_HD0_CHS=$scan_cyl,255,63")"
PREPARES=() cmds=()
timed "$scan.qcow2" "$kor -e"
timed "$scan.qcow2" "nbdcopy -- [ qemu-nbd -f qcow2 --read-only $scan.qcow2 ] null:"
timed "$scan.raw" "$kor -e"
WARM=1 measure full "$scan_rounds" 1 -- "${cmds[@]}"
PREPARES=()
unset KORVELT_HD0 KORVELT_HD0_CHS

echo "200 floppies one after another ..." >&2
loop() {
  echo "for f in $work/fd/*.$1; do KORVELT_FD0=\$f KORVELT_SELF='A:\\KORVELT.EXE' ${2:-$kor} -t; done"
}
check 'everything looks fine' "$(loop qcow2)"
fd_cmds=("$(loop raw)" "$(loop qcow2)")
[ -z "$base" ] || fd_cmds+=("$(loop qcow2 "$base")")
measure fd "$((rounds / 4 + 1))" 1 -S sh -- "${fd_cmds[@]}"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Peak resident set of the whole run, KB: the largest of three runs of
# KORVELT (GNU time, as bench/run.sh measures it), and the processes it
# started (strace), whose memory would come on top of it.
peak() {   # IMAGE OPTION [CHS SETTING]: "KB N"
  local best=0 kb i started input=/dev/null chs=${3:-$pc_chs}
  for ((i = 0; i < 3; i++)); do
    env KORVELT_HD0="$1" $chs /usr/bin/time -f %M -o "$work/rss" "$kor" "$2" <"$input" >/dev/null 2>&1 || true
    kb=$(tail -n 1 "$work/rss")
    ((kb > best)) && best=$kb
  done
  env KORVELT_HD0="$1" $chs strace -f -qq -o "$work/strace" -e trace=clone,clone3,fork,vfork,execve \
    "$kor" "$2" <"$input" >/dev/null 2>&1 || true
  started=$(grep -cv 'execve(' "$work/strace" || true)
  echo "$best $started"
}
declare -A rss
for f in raw "${formats[@]}"; do
  for op in t q e; do rss[$op.$f]=$(peak "$pc.$f" "-$op"); done
done
# A scan that reads every cluster: its reads come out of a mapping of the
# file, whose pages count while they are mapped.
for f in raw qcow2; do rss[full.$f]=$(peak "$scan.$f" -e "KORVELT_HD0_CHS=$scan_cyl,255,63"); done

# --- the report ---------------------------------------------------------------------
rss_cell() {   # "1234 KB, no process started" judged against GOAL KB
  local kb started
  read -r kb started <<<"$1"
  if [ "$started" = 0 ]; then
    echo "$kb KB $(verdict "$kb" "<=" "$2")"
  else
    echo "$kb KB and $started processes started (their memory on top) MISSED"
  fi
}
rate_cell() {   # KEY I: floppies a second at the median, with the spread
  values "$1.$2.median" | awk '{print 200 / $1}' | sort -g >"$work/rates"
  printf "%.0f (%.0f-%.0f)" "$(med <"$work/rates")" "$(head -1 "$work/rates")" "$(tail -1 "$work/rates")"
}
report() {
  local cpu f k v
  cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r);"
  echo "KORVELT $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), Release build as installed;"
  echo "$(qemu-img --version | head -n 1); $(nbdcopy --version | head -n 1); $(hyperfine --version)."
  echo "$rounds rounds of $runs runs a command ($scan_rounds of the scans of 1 GiB, $((rounds / 4 + 1)) of the"
  echo "floppies), page cache warm; load average $load_before before the runs, $load_after after."
  echo "Ratios are taken within each round: median over the rounds (min-max)."
  echo
  echo "### -t on the 504 MB PC, each format against the same disk raw"
  echo
  echo "| format | -t | -t / -t raw (goal <= 1.5) |$([ -z "$base" ] || echo " -t before | before / -t raw now |")"
  echo "|---|---:|---:|$([ -z "$base" ] || echo "---:|---:|")"
  k=0
  for f in raw "${formats[@]}"; do
    v=$(ratio_value t "$k" 0)
    printf "| %s | %s | %s |" "$f" "$(ms "t.$k")" \
      "$([ "$f" = raw ] && echo 1 || echo "$(ratio t "$k" 0) $(verdict "$v" "<=" 1.5)")"
    [ -z "$base" ] || printf " %s | %s |" "$(ms "t.$((k + 8))")" "$(ratio t $((k + 8)) 0)"
    echo
    k=$((k + 1))
  done
  echo "| -q, raw | $(ms t.5) | $(ratio t 5 0) |$([ -z "$base" ] || echo " | |")"
  echo "| -q, qcow2 | $(ms t.6) | $(ratio t 6 0) |$([ -z "$base" ] || echo " | |")"
  echo "| nbdinfo --size -- [ qemu-nbd -f qcow2 --read-only IMG ] | $(ms t.7) | $(ratio t 7 0) |$([ -z "$base" ] || echo " | |")"
  echo
  echo "### 200 floppies of 1.44 MB tested one after another (a shell loop)"
  echo
  echo "| images | time | floppies a second |"
  echo "|---|---:|---:|"
  echo "| raw | $(sec fd.0) | $(rate_cell fd 0) |"
  v=$(values fd.1.median | med)
  echo "| qcow2 | $(sec fd.1) | $(rate_cell fd 1) $(verdict "$(awk -v t="$v" 'BEGIN {print 200 / t}')" ">=" 1000) (goal >= 1000) |"
  [ -z "$base" ] || echo "| qcow2, before | $(sec fd.2) | $(rate_cell fd 2) |"
  echo
  echo "### -e over the 504 MB PC as qcow2 (528 MB, all but its files unallocated)"
  echo
  echo "| command | time | / nbdcopy |"
  echo "|---|---:|---:|"
  v=$(ratio_value sparse 0 1)
  echo "| KORVELT -e, \"nn\" | $(ms sparse.0) | $(ratio sparse 0 1) $(verdict "$v" "<=" 1.5) (goal <= 1.5) |"
  echo "| nbdcopy -- [ qemu-nbd -f qcow2 --read-only IMG ] null: | $(ms sparse.1) | 1 |"
  echo "| KORVELT -e, \"nn\", the raw image (sparse file) | $(ms sparse.2) | $(ratio sparse 2 1) |"
  [ -z "$base" ] || echo "| KORVELT -e, \"nn\", before | $(ms sparse.3) | $(ratio sparse 3 1) |"
  echo
  echo "### -e over 1 GiB of random data"
  echo
  echo "| command | time | / -e raw |"
  echo "|---|---:|---:|"
  echo "| KORVELT -e, \"nn\", qcow2 | $(sec full.0) | $(ratio full 0 2) |"
  echo "| nbdcopy -- [ qemu-nbd -f qcow2 --read-only IMG ] null: | $(sec full.1) | $(ratio full 1 2) |"
  echo "| KORVELT -e, \"nn\", raw | $(sec full.2) | 1 |"
  echo
  echo "### Peak resident set of the whole run (goal <= 4096 KB; raw <= 1536 KB)"
  echo
  echo "The largest of three runs (GNU time), and the processes the run started (strace):"
  echo "none, so that KORVELT's own peak is the run's."
  echo
  echo "| format | -t | -q | -e, \"nn\" |"
  echo "|---|---:|---:|---:|"
  for f in raw "${formats[@]}"; do
    local goal=4096
    [ "$f" = raw ] && goal=1536
    echo "| $f | $(rss_cell "${rss[t.$f]}" $goal) | $(rss_cell "${rss[q.$f]}" $goal) | $(rss_cell "${rss[e.$f]}" $goal) |"
  done
  echo
  echo "-e over the 1 GiB of random data: qcow2 $(rss_cell "${rss[full.qcow2]}" 4096), raw ${rss[full.raw]% *} KB."
}

mkdir -p "$root/bench/out"
report | tee "$root/bench/out/formats.md"
