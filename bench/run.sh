#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures KORVELT with hyperfine against floors measured in the same
# hyperfine run: /usr/bin/true, a static C program that makes the same reads
# and sums (bench/floor.c), and for the scan dd bs=1M and a C loop of 1 MiB
# preads (bench/preads.c). Each round is one hyperfine run of every command of a
# table; a figure is the median over the rounds of a command's median, and
# a ratio is taken within each round, then its median over the rounds
# (min-max in brackets), so that load from elsewhere on the machine falls
# on a command and its floor alike.
#
#   bench/run.sh                  full: scan disks up to 8.4 GB, about 5 minutes
#   BENCH_QUICK=1 bench/run.sh    fewer rounds, no 8.4 GB disk, under a minute
#   BENCH_PROFILE=1 bench/run.sh  no timings: instructions (callgrind), page
#                                 faults (perf stat) and system calls
#                                 (strace -c) of each operation
#
#   BENCH_ROUNDS=N    rounds of the tables of whole runs (101; quick 31); the
#                     scans get a tenth as many, the 8.4 GB one at most 5
#   BENCH_RUNS=N      runs of each command in a round of those tables (3)
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the images go (default: a new temporary
#                     directory, removed at the end)
#   BENCH_BEFORE=prog another build of KORVELT (named korvelt, as this one is)
#                     measured in the same runs: a table of before and after
#
# The report also goes to bench/out/latest.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
unset KORVELT_FD0 KORVELT_FD1 KORVELT_HD0 KORVELT_HD0_CHS KORVELT_HD1 KORVELT_HD2 KORVELT_HD3 \
      KORVELT_DOS KORVELT_BOOT KORVELT_CWD KORVELT_SELF KORVELT_CLOCK KORVELT_TRACE COMSPEC

root=$(cd "$(dirname "$0")/.." && pwd)
quick=${BENCH_QUICK:-0}
# Short rounds, many of them: on a shared machine a process's time jumps
# between levels that last some tens of milliseconds, so the commands
# compared are run close together and the medians pass over the rest.
if [ "$quick" = 1 ]; then rounds=${BENCH_ROUNDS:-31}; else rounds=${BENCH_ROUNDS:-101}; fi
runs=${BENCH_RUNS:-3}
scan_rounds=$((rounds / 10 + 1))
build=${BENCH_BUILD:-$root/build-bench}

# The images' directory, fail and run_logged.
. "$root/bench/measure.sh"

PATH=$PATH:/usr/sbin:/sbin
. "$root/tools/install-missing.sh"
install_missing hyperfine:hyperfine cmake:cmake g++:g++ cc:gcc make:make mcopy:mtools mkfs.fat:dosfstools \
  sfdisk:fdisk /usr/bin/time:time /usr/lib/x86_64-linux-gnu/libc.a:libc6-dev
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5"

# --- the program as installed, and the floors ---------------------------------
echo "building $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
# Everything install puts in place: KORVELT.COM and korvelt-archive too.
cmake --build "$build" -j 4 >/dev/null
cmake --install "$build" --prefix "$build/root" >/dev/null
kor=$build/root/bin/korvelt
[ -x "$kor" ] || fail "no program at $kor"
if readelf -lW "$kor" | grep -q INTERP; then fail "$kor is not linked statically"; fi
cc -O3 -static -o "$build/floor" "$root/bench/floor.c"   # the flags of the Release build
cc -O2 -static -o "$build/preads" "$root/bench/preads.c"
cc -O2 -o "$build/fill" "$root/bench/fill.c"
floor=$build/floor
before=${BENCH_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || fail "BENCH_BEFORE: no program at $before"

# --- images -------------------------------------------------------------------
# The files of an MS-DOS 6.22 boot disk, and a program file of a DOS
# program's size: 171,008 bytes (167 KiB) of contents in all.
head -c 40960 /dev/urandom >"$work/io.sys"
head -c 38912 /dev/urandom >"$work/msdos.sys"
head -c 55296 /dev/urandom >"$work/command.com"
head -c 35840 /dev/urandom >"$work/korvelt.exe"
# A program file as large as this program.
head -c "$(stat -c %s "$kor")" /dev/urandom >"$work/big.exe"

put_files() {   # VOLUME: the system files, the shell and the program files
  local vol=$1
  run_logged mcopy -i "$vol" "$work/io.sys" ::IO.SYS
  run_logged mcopy -i "$vol" "$work/msdos.sys" ::MSDOS.SYS
  run_logged mcopy -i "$vol" "$work/command.com" ::COMMAND.COM
  run_logged mattrib -i "$vol" +r +h +s ::IO.SYS ::MSDOS.SYS
  run_logged mcopy -i "$vol" "$work/korvelt.exe" ::KORVELT.EXE
}

pc_img=$work/pc.img hd2_img=$work/hd2.img fd_img=$work/fd.img
echo "making images in $work ..." >&2
# The 504 MB PC: 1024 x 16 x 63, one FAT16 partition from sector 63, 8 KiB clusters.
rm -f "$pc_img" "$hd2_img"
truncate -s $((1024 * 16 * 63 * 512)) "$pc_img"
echo "start=63, size=$((1024 * 16 * 63 - 63)), type=6, bootable" | run_logged sfdisk -q "$pc_img"
run_logged mkfs.fat -F 16 --offset 63 -h 63 "$pc_img" $(((1024 * 16 * 63 - 63) / 2))
put_files "$pc_img@@$((63 * 512))"
run_logged mcopy -i "$pc_img@@$((63 * 512))" "$work/big.exe" ::BIG.EXE
# A 2 GiB disk partitioned by sfdisk, FAT16 with 32 KiB clusters; its
# geometry is the one SeaBIOS gives it.
truncate -s $((2 << 30)) "$hd2_img"
echo "start=2048, type=6, bootable" | run_logged sfdisk -q "$hd2_img"
run_logged mkfs.fat -F 16 -s 64 --offset 2048 -h 2048 "$hd2_img" $((((2 << 30) / 512 - 2048) / 2))
put_files "$hd2_img@@$((2048 * 512))"
# A 1.44 MB floppy: FAT12, 512-byte clusters.
rm -f "$fd_img"
run_logged mkfs.fat -C "$fd_img" 1440
put_files "$fd_img"

# --- the machines ---------------------------------------------------------------
# A machine: its settings, the volume (mtools form) and the checksum file.
declare -A m_env m_vol m_file m_title
m_title[pc]="504 MB PC" m_env[pc]="KORVELT_HD0=$pc_img KORVELT_HD0_CHS=1024,16,63 KORVELT_SELF=C:\\KORVELT.EXE"
m_vol[pc]="$pc_img@@$((63 * 512))" m_file[pc]=KORVELT.DAT
m_title[hd2]="2 GiB disk, 32 KiB clusters" m_env[hd2]="KORVELT_HD0=$hd2_img KORVELT_SELF=C:\\KORVELT.EXE"
m_vol[hd2]="$hd2_img@@$((2048 * 512))" m_file[hd2]=KORVELT.DAT
m_title[fd]="1.44 MB floppy" m_env[fd]="KORVELT_FD0=$fd_img KORVELT_SELF=A:\\KORVELT.EXE"
m_vol[fd]="$fd_img" m_file[fd]=KORVELT.DAT
m_title[big]="504 MB PC, program file as large as this program" m_vol[big]=${m_vol[pc]} m_file[big]=BIG.DAT
m_env[big]="KORVELT_HD0=$pc_img KORVELT_HD0_CHS=1024,16,63 KORVELT_SELF=C:\\BIG.EXE"
# The README's own test: no KORVELT_SELF, so that the program file is the
# installed program itself, on drive Z:.
m_title[self]="504 MB PC, the program file by default (the installed program on Z:)" m_vol[self]=${m_vol[pc]}
m_file[self]=SELF.DAT m_env[self]="KORVELT_HD0=$pc_img KORVELT_HD0_CHS=1024,16,63"
machines=(pc hd2 fd big self)

# Runs a command on a machine: with_machine NAME command...
with_machine() { local name=$1; shift; env ${m_env[$name]} "$@"; }
# Makes a machine's settings this shell's (none: no machine).
use_machine() {
  unset KORVELT_FD0 KORVELT_HD0 KORVELT_HD0_CHS KORVELT_SELF
  [ -z "${1:-}" ] || export ${m_env[$1]}
}
check_file() { local name=$1 d; d=${m_vol[$name]%%@@*}; [ "${m_vol[$name]}" = "$d" ] && d=A || d=C
  echo "$d:\\${m_file[$name]}"; }
# The checksum file of the build before: on the machine whose program file
# is the running program, each build has its own.
before_file() { if [ "$1" = self ]; then echo 'C:\SELFB.DAT'; else check_file "$1"; fi; }

for name in "${machines[@]}"; do
  with_machine "$name" "$kor" -i "$(check_file "$name")" </dev/null >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "install on ${m_title[$name]} failed"; }
  with_machine "$name" "$kor" -t "$(check_file "$name")" </dev/null | grep -q 'everything looks fine' ||
    fail "test on ${m_title[$name]} failed"
done
if [ -n "$before" ]; then
  with_machine self "$before" -i "$(before_file self)" </dev/null >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "install by $before failed"; }
fi

# The reads of a test as the floor makes them: offset:length runs in the
# image for the sectors and files KORVELT reads.
# Where a volume's regions begin, from its boot sector: echo of
# "volume_offset data_offset cluster_bytes root_offset fat_offset".
volume_layout() {
  local vol=$1 off=0
  [[ $vol == *@@* ]] && off=${vol##*@@}
  minfo -i "$vol" | awk -v off="$off" '
    /reserved \(boot\) sectors:/ {r = $4} /^fats:/ {f = $2} /sectors per fat:/ {s = $4}
    /max available root directory slots:/ {d = $6} /^cluster size:/ {c = $3}
    END {root = off + (r + f * s) * 512; print off, root + d * 32, c * 512, root, off + r * 512}'
}
# The runs of a file's clusters, cut to its size.
file_runs() {
  local vol=$1 name=$2 size=$3 data=$4 cluster=$5
  mshowfat -i "$vol" "::$name" | tr ' ' '\n' | grep '^<' | tr -d '<>' |
    awk -F- -v data="$data" -v cb="$cluster" -v size="$size" '
      {last = NF > 1 ? $2 : $1; n = (last - $1 + 1) * cb; if (n > size - done) n = size - done
       if (n > 0) printf "%s%d:%d", (done ? "," : ""), data + ($1 - 2) * cb, n; done += n}
      END {print ""}'
}
declare -A floor_q floor_t
for name in "${machines[@]}"; do
  vol=${m_vol[$name]} img=${m_vol[$name]%%@@*}
  read -r voff data cluster rootoff fatoff <<<"$(volume_layout "$vol")"
  q="$voff:512 $rootoff:512 $fatoff:512 $(file_runs "$vol" "${m_file[$name]}" 1536 "$data" "$cluster")"
  [ "$img" = "$fd_img" ] || q="0:512 $q"
  self=KORVELT.EXE
  [ "$name" = big ] && self=BIG.EXE
  [ "$name" = self ] && self=""
  t=$q
  for f in IO.SYS MSDOS.SYS COMMAND.COM $self; do
    size=$(stat -c %s "$work/$(tr 'A-Z' 'a-z' <<<"$f")")
    t+=" $(file_runs "$vol" "$f" "$size" "$data" "$cluster")"
  done
  # The program file on Z: is the installed program, a host file.
  [ "$name" = self ] && t+=" $kor 0:$(stat -c %s "$kor")"
  floor_q[$name]=$q floor_t[$name]=$t
done
# The floor sums as KORVELT does: the first system file's sum in the record.
read -r _ data cluster _ _ <<<"$(volume_layout "${m_vol[pc]}")"
expected=$(mtype -i "${m_vol[pc]}" ::KORVELT.DAT | od -An -tx4 -j 232 -N4 | tr -d ' ')
[ "$("$floor" "$pc_img" "$(file_runs "${m_vol[pc]}" IO.SYS 40960 "$data" "$cluster")")" = "$expected" ] ||
  fail "the floor's sum of IO.SYS is not the record's"

# --- the profile ----------------------------------------------------------------------
# One operation on the 504 MB PC: its instructions, the share of the
# word sum and the top functions (callgrind), its page faults (perf stat,
# where the machine lets it count them) and its system calls (strace).
# The unstripped program of the same build gives callgrind its names.
profile_op() {   # LABEL KEYS FRESH ARGS...: FRESH 1 deletes the checksum file before each run
  local label=$1 keys=$2 fresh=$3 total sum faults calls top
  shift 3
  prepare() { [ "$fresh" = 0 ] || mdel -i "${m_vol[pc]}" ::KORVELT.DAT >/dev/null 2>&1 || true; }
  prepare
  with_machine pc valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$build/korvelt" "$@" \
    <"$keys" >/dev/null 2>"$work/cg.log" || true
  callgrind_annotate "$work/cg.out" >"$work/cg.txt" 2>/dev/null || true
  total=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}' "$work/cg.txt")
  # The sum's own instructions: word_checksum_from, the views it sums and their rounds.
  sum=$(awk '/:(word_checksum_from|checksum_from|sum_view|rounds_[a-z0-9]+|sectors_avx2)\(/ {gsub(",", "", $1); s += $1} END {print s + 0}' "$work/cg.txt")
  top=$(awk '/file:function/ {on = 1; next}
      on && n < 4 && match($0, /\( *[0-9.]+%\) +\?\?\?:/) {
        pct = substr($0, RSTART, RLENGTH); gsub(/[^0-9.%]/, "", pct)
        name = substr($0, RSTART + RLENGTH); sub(/\(.*/, "", name); sub(/ \[.*/, "", name)
        printf "%s%s %s", (n++ ? "; " : ""), name, pct}' "$work/cg.txt")
  if [ "$fresh" = 0 ]; then
    faults=$(with_machine pc perf stat -x, -e page-faults -r 20 "$kor" "$@" <"$keys" 2>&1 >/dev/null |
      awk -F, '/page-faults/ {print $1}') || true
  else
    faults=$(for ((i = 0; i < 20; i++)); do prepare
      with_machine pc perf stat -x, -e page-faults "$kor" "$@" <"$keys" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}'
    done | awk '{s += $1} END {if (NR) printf "%.0f", s / NR}') || true
  fi
  prepare
  with_machine pc strace -f -c -o "$work/sc.out" "$kor" "$@" <"$keys" >/dev/null 2>&1 || true
  calls=$(awk '$NF == "total" {print $4}' "$work/sc.out")
  local preads syncs
  preads=$(awk '$NF == "pread64" {print $4}' "$work/sc.out")
  syncs=$(awk '$NF == "fdatasync" {print $4}' "$work/sc.out")
  printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n" "$label" "${total:-?}" \
    "$(awk -v s="${sum:-0}" -v t="${total:-1}" 'BEGIN {printf "%.0f %%", 100 * s / t}')" "${faults:-n/a}" \
    "${calls:-?}" "${preads:-0}" "${syncs:-0}" "$top"
}
if [ "${BENCH_PROFILE:-0}" = 1 ]; then
  install_missing valgrind:valgrind strace:strace
  : >"$work/none"
  printf y >"$work/yes"
  with_machine pc "$kor" -i </dev/null >/dev/null 2>&1 || true
  mkdir -p "$root/bench/out"
  {
    echo "Profile of each operation on the 504 MB PC ($(git -C "$root" describe --always --dirty 2>/dev/null))."
    echo "Instructions: callgrind; page faults: perf stat, mean of 20 runs; system calls: strace -c."
    echo
    echo "| operation | instructions | word sum | page faults | system calls | preads | fdatasyncs | top functions (self) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---|"
    profile_op "--version (start and exit only)" "$work/none" 0 --version
    profile_op "-x (start, usage, exit)" "$work/none" 0 -x
    profile_op "-q" "$work/none" 0 -q
    profile_op "-t" "$work/none" 0 -t
    profile_op "-i, a new file" "$work/none" 1 -i
    profile_op "-i over the file, y" "$work/yes" 0 -i
    profile_op "-r, answered no" "$work/none" 0 -r
  } | tee "$root/bench/out/profile.md"
  exit 0
fi

# --- measuring --------------------------------------------------------------------
# Rounds of hyperfine runs, and the medians and ratios over them.
. "$root/bench/hyperfine.sh"

# Peak resident set, KB, the largest of three runs (one with `once`):
# peak_rss NAME command...
peak_rss() {
  local name=$1 best=0 kb i n=3
  shift
  [ "${once:-0}" = 1 ] && n=1
  for ((i = 0; i < n; i++)); do
    with_machine "$name" /usr/bin/time -f %M -o "$work/rss" "$@" </dev/null >/dev/null 2>&1 || true
    kb=$(tail -n 1 "$work/rss")
    [ "$kb" -gt "$best" ] && best=$kb
  done
  echo "$best"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# --- 1. test and quick test -----------------------------------------------------
declare -A rss
for name in "${machines[@]}"; do
  echo "test and quick test, ${m_title[$name]} ..." >&2
  img=${m_vol[$name]%%@@*} file=$(check_file "$name")
  use_machine "$name"
  extra=()
  bfile=$(before_file "$name")
  [ -z "$before" ] || extra=("$before -q $bfile" "$before -t $bfile" "$before -x")
  measure "t.$name" "$rounds" "$runs" -- /usr/bin/true \
    "$floor $img ${floor_q[$name]}" "$kor -q $file" "$floor $img ${floor_t[$name]}" "$kor -t $file" "$kor -x" \
    "${extra[@]}"
  use_machine
  if [ -n "$before" ]; then
    rss[bt.$name]=$(peak_rss "$name" "$before" -t "$bfile")
    rss[bq.$name]=$(peak_rss "$name" "$before" -q "$bfile")
  fi
  rss[t.$name]=$(peak_rss "$name" "$kor" -t "$file")
  rss[q.$name]=$(peak_rss "$name" "$kor" -q "$file")
done

# --- 2. install and repair ----------------------------------------------------------
echo "install and repair ..." >&2
printf y >"$work/yes"
gone="sh -c 'mdel -i ${m_vol[pc]} ::KORVELT.DAT >/dev/null 2>&1; true'"
use_machine pc
extra=()
[ -z "$before" ] || extra=("$before -i")
measure i "$rounds" "$runs" --prepare "$gone" -- /usr/bin/true "$kor -i" "${extra[@]}"
[ -z "$before" ] || extra=("$before -r")
measure r "$rounds" "$runs" -- /usr/bin/true "$kor -r" "${extra[@]}"
# An install over the file the one before made, answered "y" through a
# shell, whose own cost hyperfine measures and takes off.
for ((i = 0; i < rounds; i++)); do
  hyperfine -S bash -w 1 -r "$runs" --style none --export-csv "$work/hf.csv" "true <$work/yes" "$kor -i <$work/yes" \
    >"$work/hf.log" 2>&1 || { cat "$work/hf.log" >&2; fail "hyperfine failed on the install over the file"; }
  awk -F, 'NR > 1 {print NR - 2, $4}' "$work/hf.csv"
done >"$work/reinstall"
use_machine
for k in 0 1; do got[ii.$k.median]=$(awk -v k=$k '$1 == k {printf "%s ", $2}' "$work/reinstall"); done
rss[i]=0
for ((i = 0; i < 3; i++)); do
  mdel -i "${m_vol[pc]}" ::KORVELT.DAT
  kb=$(once=1 peak_rss pc "$kor" -i)
  [ "$kb" -gt "${rss[i]}" ] && rss[i]=$kb
done
rss[ii]=0
for ((i = 0; i < 3; i++)); do
  with_machine pc /usr/bin/time -f %M -o "$work/rss" "$kor" -i <"$work/yes" >/dev/null 2>&1
  kb=$(tail -n 1 "$work/rss")
  [ "$kb" -gt "${rss[ii]}" ] && rss[ii]=$kb
done
rss[r]=$(peak_rss pc "$kor" -r)

# --- 3. the emergency scan ---------------------------------------------------------
cyl_bytes=$((255 * 63 * 512))
mtype -i "${m_vol[pc]}" ::KORVELT.DAT >"$work/record.bin"
# scan_disk KIND CYLINDERS [IMAGE]: an image of whole cylinders of 255 x 63
# with a valid record of hard disk 0 near its end, for the scan to find.
scan_disk() {
  local img=${3:-$work/scan.img}
  rm -f "$img"
  "$build/fill" "$1" $(($2 * cyl_bytes)) "$img"
  dd if="$work/record.bin" of="$img" bs=512 seek=$(($2 * 255 * 63 - 1000)) conv=notrunc status=none
  out=$(KORVELT_HD0=$img KORVELT_HD0_CHS=$2,255,63 "$kor" -e </dev/null 2>&1 || true)
  grep -q '\*' <<<"$out" && grep -q 'No changes on hard disk 0' <<<"$out" || fail "the scan of $1 data found no record"
}
scan_runs() { awk -v c="$1" 'BEGIN {r = int(300 / c); print (r < 2 ? 2 : (r > 10 ? 10 : r))}'; }
scan() {   # KEY KIND CYLINDERS
  local key=$1 kind=$2 cyl=$3 img=$work/scan.img
  echo "scan, $kind data, $cyl cylinders ..." >&2
  use_machine
  export KORVELT_HD0=$img KORVELT_HD0_CHS=$cyl,255,63
  scan_disk "$kind" "$cyl"
  local n=$scan_rounds
  ((cyl < 1024 || n <= 5)) || n=5
  local extra=()
  [ -z "$before" ] || ((cyl != 130)) || extra=("$before -e")
  WARM=1 measure "$key" "$n" "$(scan_runs "$cyl")" -- "dd if=$img bs=1M of=/dev/null status=none" \
    "$kor -e" "$build/preads $img" "${extra[@]}"
  if [ "$kind" = random ] && ((cyl >= 130)); then
    rss[e.$cyl]=$(/usr/bin/time -f %M -o "$work/rss" "$kor" -e </dev/null >/dev/null 2>&1; tail -n 1 "$work/rss")
  fi
  # Cold: the image's pages dropped from the page cache before each run
  # (posix_fadvise DONTNEED through dd, once they are on the disk).
  if [ "$kind" = random ] && ((cyl == 130)); then
    sync "$img"
    WARM=0 measure s.cold "$n" 1 --prepare "dd if=$img iflag=nocache count=0 status=none" -- \
      "dd if=$img bs=1M of=/dev/null status=none" "$kor -e" "${extra[@]}"
  fi
  unset KORVELT_HD0 KORVELT_HD0_CHS
}
kinds=(random first header header80)
for kind in "${kinds[@]}"; do scan "s.$kind" "$kind" 130; done
sizes=(8 65 1024)
[ "$quick" = 1 ] && sizes=(8 65)
for cyl in "${sizes[@]}"; do scan "s.$cyl" random "$cyl"; done
# The worst case at 8.4 GB too.
[ "$quick" = 1 ] || scan s.worst8 header80 1024
rm -f "$work/scan.img"
got[s.130.0.median]=${got[s.random.0.median]} got[s.130.1.median]=${got[s.random.1.median]}
got[s.130.2.median]=${got[s.random.2.median]}
sizes=(8 65 130 "${sizes[@]:2}")

# A disk that is one hole against the same disk of zeros, every block
# written: in one hyperfine run, each image named by its command.
echo "scan, one hole against allocated zeros, 130 cylinders ..." >&2
use_machine
scan_disk zeros 130 "$work/zeros.img"
scan_disk hole 130 "$work/hole.img"
on_disk() { echo "env KORVELT_HD0=$1 KORVELT_HD0_CHS=130,255,63 $2 -e"; }
extra=()
[ -z "$before" ] || extra=("$(on_disk "$work/zeros.img" "$before")" "$(on_disk "$work/hole.img" "$before")")
WARM=1 measure s.hole "$scan_rounds" "$(scan_runs 130)" -- "dd if=$work/zeros.img bs=1M of=/dev/null status=none" \
  "$(on_disk "$work/zeros.img" "$kor")" "$(on_disk "$work/hole.img" "$kor")" "${extra[@]}"
rm -f "$work/zeros.img" "$work/hole.img"

# --- the report -----------------------------------------------------------------------
report() {
  local cpu mem name
  cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
  mem=$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1e6}' /proc/meminfo)
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs (${cpu:-unknown CPU}), $mem, Linux $(uname -r);"
  echo "KORVELT $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), Release build as"
  echo "installed (static, stripped); $(hyperfine --version). $rounds rounds ($scan_rounds of the scans),"
  echo "page cache warm; load average $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after."
  echo "Ratios are taken within each round: median over the rounds (min-max)."
  echo
  echo "### 1. Test and quick test against process start and the floor"
  echo
  echo "Each round one hyperfine run ($runs runs of each command): /usr/bin/true; the floor"
  echo "(bench/floor.c) reading and summing what -q, then -t, read; KORVELT -q and -t; KORVELT -x"
  echo "(an unknown option: start, the usage text, exit)."
  echo
  echo "| machine | true | floor -q | -q | floor -t | -t | -x | -q / true (goal <= 1.0) | -t / true (goal <= 1.2) | -q / floor | -t / floor |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in "${machines[@]}"; do
    local k=t.$name qv="" tv=""
    # The goals of -t against true are set for the contents of a DOS boot
    # disk; with the installed program as the program file, against the floor.
    local fv=""
    case $name in
      big) ;;
      self) qv=" $(verdict "$(ratio_value "$k" 2 0)" "<=" 1.0)" fv=" $(verdict "$(ratio_value "$k" 4 3)" "<=" 1.1) (goal <= 1.1)" ;;
      *) qv=" $(verdict "$(ratio_value "$k" 2 0)" "<=" 1.0)" tv=" $(verdict "$(ratio_value "$k" 4 0)" "<=" 1.2)" ;;
    esac
    echo "| ${m_title[$name]} | $(ms "$k.0") | $(ms "$k.1") | $(ms "$k.2") | $(ms "$k.3") | $(ms "$k.4") | $(ms "$k.5") |" \
      "$(ratio "$k" 2 0)$qv | $(ratio "$k" 4 0)$tv | $(ratio "$k" 2 1) | $(ratio "$k" 4 3)$fv |"
  done
  echo
  echo "### 2. Install and repair on the 504 MB PC"
  echo
  echo "| operation | time | true in the same runs | / true |"
  echo "|---|---:|---:|---:|"
  echo "| -i install (the old file deleted before each run, not timed) | $(ms i.1) | $(ms i.0) | $(ratio i 1 0) |"
  echo "| -i over the file, \"y\" (through bash, taken off by hyperfine) | $(ms ii.1) | | |"
  echo "| -r repair, answered no | $(ms r.1) | $(ms r.0) | $(ratio r 1 0) |"
  echo
  echo "### 3. Emergency scan against dd bs=1M and 1 MiB preads"
  echo
  echo "1070 MB disks (130 x 255 x 63), with a record near the end; the worst case at 8.4 GB"
  echo "(1024 x 255 x 63) too."
  echo
  echo "| data | dd | preads | KORVELT -e | -e / dd | -e / preads |"
  echo "|---|---:|---:|---:|---:|---:|"
  local kind what key
  for key in "${kinds[@]}" worst8; do
    kind=$key
    [ "$key" = worst8 ] && kind=header80
    [ -n "${got[s.$key.0.median]:-}" ] || continue
    case $kind in
      random) what="random" ;;
      first) what="every sector starts with the header's first byte" ;;
      header) what="every sector starts with the whole header and NUL, record sum wrong" ;;
      header80) what="the same with drive byte 80h: every record is summed (worst case)" ;;
    esac
    [ "$key" = worst8 ] && what="the worst case, 8.4 GB"
    local goal=1.05 v
    [ "$kind" = header80 ] && goal=1.5
    v=$(ratio_value "s.$key" 1 0)
    echo "| $what | $(sec "s.$key.0") | $(sec "s.$key.2") | $(sec "s.$key.1") |" \
      "$(ratio "s.$key" 1 0) $(verdict "$v" "<=" "$goal") (goal <= $goal) | $(ratio "s.$key" 1 2) |"
  done
  echo
  echo "Cold, random data: the image dropped from the page cache before each run."
  echo
  echo "| dd | KORVELT -e | -e / dd |"
  echo "|---:|---:|---:|"
  echo "| $(sec s.cold.0) | $(sec s.cold.1) | $(ratio s.cold 1 0) $(verdict "$(ratio_value s.cold 1 0)" "<=" 1.0) (goal <= 1.0) |"
  echo
  echo "Scan time against disk size, random data:"
  echo
  echo "| cylinders | bytes | dd | KORVELT -e | -e / dd | -e ns per MB, against the largest disk's |"
  echo "|---:|---:|---:|---:|---:|---:|"
  local last=${sizes[-1]} top cyl
  top=$(values "s.$last.1.median" | med | awk -v b=$((last * cyl_bytes)) '{print $1 / b}')
  for cyl in "${sizes[@]}"; do
    local per
    per=$(values "s.$cyl.1.median" | med | awk -v b=$((cyl * cyl_bytes)) -v t="$top" '{printf "%.2f", $1 / b / t}')
    echo "| $cyl | $((cyl * cyl_bytes)) | $(sec "s.$cyl.0") | $(sec "s.$cyl.1") | $(ratio "s.$cyl" 1 0) | $per |"
  done
  echo
  echo "A 1070 MB disk that is one hole (a record near its end) against the same disk of zeros with"
  echo "every block written, in the same runs:"
  echo
  echo "| dd, zeros | -e, zeros | -e, hole | hole / zeros (goal <= 0.2) | zeros / dd |"
  echo "|---:|---:|---:|---:|---:|"
  echo "| $(sec s.hole.0) | $(sec s.hole.1) | $(sec s.hole.2) |" \
    "$(ratio s.hole 2 1) $(verdict "$(ratio_value s.hole 2 1)" "<=" 0.2) | $(ratio s.hole 1 0) |"
  echo
  echo "### 4. Peak resident set (goal <= 1536 KB), the largest of three runs"
  echo
  echo "| operation | peak RSS |"
  echo "|---|---:|"
  for name in "${machines[@]}"; do
    echo "| -t, ${m_title[$name]} | ${rss[t.$name]} KB $(verdict "${rss[t.$name]}" "<=" 1536) |"
    echo "| -q, ${m_title[$name]} | ${rss[q.$name]} KB $(verdict "${rss[q.$name]}" "<=" 1536) |"
  done
  echo "| -i, 504 MB PC | ${rss[i]} KB $(verdict "${rss[i]}" "<=" 1536) |"
  echo "| -i over the file, 504 MB PC | ${rss[ii]} KB $(verdict "${rss[ii]}" "<=" 1536) |"
  echo "| -r, 504 MB PC | ${rss[r]} KB $(verdict "${rss[r]}" "<=" 1536) |"
  for cyl in 130 1024; do
    [ -n "${rss[e.$cyl]:-}" ] || continue
    echo "| -e, $cyl cylinders | ${rss[e.$cyl]} KB $(verdict "${rss[e.$cyl]}" "<=" 1536) |"
  done
  [ -z "$before" ] || before_and_after
}

before_and_after() {
  echo
  echo "### 5. Before and after: $before"
  echo
  echo "Measured in the same hyperfine runs as the tables above; / true within each round."
  echo
  echo "| machine | -q before | -q now | -t before | -t now | -x before | -x now | peak RSS -q, -t before | now |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  local name k
  for name in "${machines[@]}"; do
    k=t.$name
    echo "| ${m_title[$name]} | $(ms "$k.6"), $(ratio "$k" 6 0) | $(ms "$k.2"), $(ratio "$k" 2 0) |" \
      "$(ms "$k.7"), $(ratio "$k" 7 0) | $(ms "$k.4"), $(ratio "$k" 4 0) |" \
      "$(ms "$k.8"), $(ratio "$k" 8 0) | $(ms "$k.5"), $(ratio "$k" 5 0) |" \
      "${rss[bq.$name]}, ${rss[bt.$name]} KB | ${rss[q.$name]}, ${rss[t.$name]} KB |"
  done
  echo
  echo "| operation | before | now |"
  echo "|---|---:|---:|"
  echo "| -i install, 504 MB PC | $(ms i.2), $(ratio i 2 0) | $(ms i.1), $(ratio i 1 0) |"
  echo "| -r repair, answered no | $(ms r.2), $(ratio r 2 0) | $(ms r.1), $(ratio r 1 0) |"
  local kind
  for kind in "${kinds[@]}"; do
    echo "| -e, $kind data, 130 cylinders, / dd bs=1M | $(sec "s.$kind.3"), $(ratio "s.$kind" 3 0) |" \
      "$(sec "s.$kind.1"), $(ratio "s.$kind" 1 0) |"
  done
  echo "| -e, zeros, every block written, 130 cylinders, / dd bs=1M | $(sec s.hole.3), $(ratio s.hole 3 0) |" \
    "$(sec s.hole.1), $(ratio s.hole 1 0) |"
  echo "| -e, one hole, 130 cylinders, / -e on the zeros | $(sec s.hole.4), $(ratio s.hole 4 3) |" \
    "$(sec s.hole.2), $(ratio s.hole 2 1) |"
  echo "| -e, random data, 130 cylinders, cold, / dd bs=1M cold | $(sec s.cold.2), $(ratio s.cold 2 0) |" \
    "$(sec s.cold.1), $(ratio s.cold 1 0) |"
}

mkdir -p "$root/bench/out"
report | tee "$root/bench/out/latest.md"
