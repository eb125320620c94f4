#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# korvelt-archive: images per second for record and for check, with one
# image at a time (-j 1) and one a processor (the default), on raw floppies
# and on qcow2 hard disks; beside a shell loop of korvelt -t over the same
# images, each against its checksum file on a host drive, the program file
# the same copy of KORVELT.COM. Every figure is the median of several rounds
# with its spread (min-max), after one warm-up run that also checks the
# output.
#
#   bench/archive.sh
#
#   BENCH_IMAGES=N    images of each kind (default 100)
#   BENCH_RUNS=N      rounds (default 3)
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the images go (default: a new temporary directory,
#                     removed at the end; needs about 200 MB)
#
# The table is also written to bench/out/archive.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
for name in $(compgen -e); do
  case $name in KORVELT_*|COMSPEC) unset "$name" ;; esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
images=${BENCH_IMAGES:-100}
runs=${BENCH_RUNS:-3}
build=${BENCH_BUILD:-$root/build-bench}
cores=$(nproc)

. "$root/bench/measure.sh"

PATH=$PATH:/usr/sbin:/sbin
for tool in cmake mcopy mattrib mkfs.fat sfdisk qemu-img qemu-nbd truncate awk; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (mtools, dosfstools, fdisk, qemu-utils)"
done
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5 (EPOCHREALTIME)"

echo "building $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
targets=(korvelt korvelt-archive)
help=$(cmake --build "$build" --target help)
[[ $help == *korvelt_com* ]] && targets+=(korvelt_com)
cmake --build "$build" -j "$cores" --target "${targets[@]}" >/dev/null
kor=$build/korvelt
arc=$build/korvelt-archive
[ -x "$arc" ] || fail "no binary at $arc"

# --- images -------------------------------------------------------------------
payloads
program=$work/program
mkdir -p "$program" "$work/fd" "$work/hd" "$work/checks/fd" "$work/checks/hd"
if [ -f "$build/KORVELT.COM" ]; then cp "$build/KORVELT.COM" "$program/KORVELT.COM"; else cp "$kor" "$program/KORVELT.COM"; fi

# patch FILE OFFSET NUMBER: four little-endian bytes, a disk's own identity.
patch() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) \
    $(($3 >> 24 & 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

echo "making $images floppies and $images qcow2 hard disks in $work ..." >&2
# A 1.44 MB floppy with the DOS files, and a 32 MiB disk of 65 x 16 x 63
# with one FAT16 partition holding them; each copy with a serial number and
# disk signature of its own.
run_logged mkfs.fat -C "$work/fd.img" 1440
for f in io.sys msdos.sys command.com; do run_logged mcopy -i "$work/fd.img" "$work/$f" "::${f^^}"; done
run_logged mattrib -i "$work/fd.img" +r +h +s ::IO.SYS ::MSDOS.SYS
hd_sectors=$((65 * 16 * 63))
truncate -s $((hd_sectors * 512)) "$work/hd.img"
echo "start=63, size=$((hd_sectors - 63)), type=6, bootable" | run_logged sfdisk -q "$work/hd.img"
fat16_with_files "$work/hd.img" 63 $((hd_sectors - 63)) 0
for ((i = 0; i < images; i++)); do
  n=$(printf %03d "$i")
  cp --sparse=always "$work/fd.img" "$work/fd/$n.img"
  patch "$work/fd/$n.img" 39 $((0x19950000 + i))
  cp --sparse=always "$work/hd.img" "$work/hd.raw"
  patch "$work/hd.raw" 440 $((0x4B560000 + i))
  patch "$work/hd.raw" $((63 * 512 + 39)) $((0x19960000 + i))
  run_logged qemu-img convert -f raw -O qcow2 "$work/hd.raw" "$work/hd/$n.qcow2"
done
rm -f "$work/hd.raw"

# korvelt -i of each, for the loop of -t, and a catalogue of each kind for the checks.
for ((i = 0; i < images; i++)); do
  n=$(printf %03d "$i")
  KORVELT_FD0=$work/fd/$n.img KORVELT_DRIVE_H=$work/checks/fd KORVELT_DRIVE_Y=$program KORVELT_SELF='Y:\KORVELT.COM' \
    "$kor" -i "H:\\$n.DAT" A </dev/null >/dev/null || fail "korvelt -i of floppy $n failed"
  KORVELT_HD0=$work/hd/$n.qcow2 KORVELT_DRIVE_H=$work/checks/hd KORVELT_DRIVE_Y=$program \
    KORVELT_SELF='Y:\KORVELT.COM' "$kor" -i "H:\\$n.DAT" C </dev/null >/dev/null || fail "korvelt -i of disk $n failed"
done
"$arc" record "$work/catalogue-fd" "$work/fd" >/dev/null || fail "the floppies' record failed"
"$arc" record "$work/catalogue-hd" "$work/hd" >/dev/null || fail "the hard disks' record failed"

# --- measuring ----------------------------------------------------------------
# Each run's lines must all say what it did, once the warm-up checks them.
all_lines() { [ "$checking" = 0 ] || [ "$(grep -c "\"status\":\"$1\"" "$work/out")" = "$images" ]; }
record_into() { "$arc" record -j "$1" "$work/catalogue-new" "$work/$2" >"$out" && all_lines recorded; }
check_of() { "$arc" check -j "$1" "$work/catalogue-$2" >"$out" && all_lines same; }
loop_of() {
  local kind=$1 letter=$2 setting=$3 f n
  for f in "$work/$kind"/*; do
    n=$(basename "${f%.*}")
    env "$setting=$f" KORVELT_DRIVE_H="$work/checks/$kind" KORVELT_DRIVE_Y="$program" KORVELT_SELF='Y:\KORVELT.COM' \
      "$kor" -t "H:\\$n.DAT" "$letter" </dev/null >>"$out" 2>&1 || return 1
  done
  [ "$checking" = 0 ] || [ "$(grep -c 'everything looks fine' "$work/out")" = "$images" ]
}
record_fd_1() { record_into 1 fd; }
record_fd_n() { record_into "$cores" fd; }
check_fd_1() { check_of 1 fd; }
check_fd_n() { check_of "$cores" fd; }
loop_fd() { loop_of fd A KORVELT_FD0; }
record_hd_1() { record_into 1 hd; }
record_hd_n() { record_into "$cores" hd; }
check_hd_1() { check_of 1 hd; }
check_hd_n() { check_of "$cores" hd; }
loop_hd() { loop_of hd C KORVELT_HD0; }
loop_fd_prep() { : >"$work/out"; }
loop_hd_prep() { : >"$work/out"; }
new_catalogue() { rm -rf "$work/catalogue-new"; }
record_fd_1_prep() { new_catalogue; }
record_fd_n_prep() { new_catalogue; }
record_hd_1_prep() { new_catalogue; }
record_hd_n_prep() { new_catalogue; }

echo "measuring, $runs rounds ..." >&2
rounds "$runs" record_fd_1 record_fd_n check_fd_1 check_fd_n loop_fd
rounds "$runs" record_hd_1 record_hd_n check_hd_1 check_hd_n loop_hd

# --- the table ----------------------------------------------------------------
per_second() { stats "$1" | awk -v n="$images" '{printf "%.0f (%.0f-%.0f)", n * 1e6 / $1, n * 1e6 / $3, n * 1e6 / $2}'; }
report() {
  local cpu kind
  cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
  echo "Measured $(date -u +%Y-%m-%d) on $cores CPUs, ${cpu:-unknown CPU}, Linux $(uname -r);"
  echo "KORVELT $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), Release build;"
  echo "$(qemu-nbd --version | head -n 1). $images images of each kind; medians of $runs rounds,"
  echo "min-max in brackets; page cache warm; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  echo "| images | command | time | images per second |"
  echo "|---|---|---:|---:|"
  for kind in fd hd; do
    local what="1.44 MB raw floppies"
    [ "$kind" = hd ] && what="32 MiB qcow2 hard disks"
    echo "| $what | korvelt-archive record -j 1 | $(time_s "record_${kind}_1") | $(per_second "record_${kind}_1") |"
    echo "| $what | korvelt-archive record -j $cores | $(time_s "record_${kind}_n") | $(per_second "record_${kind}_n") |"
    echo "| $what | korvelt-archive check -j 1 | $(time_s "check_${kind}_1") | $(per_second "check_${kind}_1") |"
    echo "| $what | korvelt-archive check -j $cores | $(time_s "check_${kind}_n") | $(per_second "check_${kind}_n") |"
    echo "| $what | a loop of korvelt -t | $(time_s "loop_$kind") | $(per_second "loop_$kind") |"
  done
}

mkdir -p "$root/bench/out"
report | tee "$root/bench/out/archive.md"
