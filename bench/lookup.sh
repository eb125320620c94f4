#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A lookup in a hostile directory: a FAT16 volume of 512-byte clusters whose
# directory BIG runs through 65,350 of them, its first 65,536 slots deleted
# entries, so that a lookup of a name it does not hold reads every slot.
# Against mdir on the same volume. Every figure is the median of several
# runs with its spread (min-max), after one warm-up run that also checks
# the output.
#
#   BENCH_RUNS=N      rounds (default 25)
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the image goes (default: a new temporary directory)
#
# The table is also written to bench/out/lookup.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
unset KORVELT_FD0 KORVELT_FD1 KORVELT_HD0 KORVELT_HD1 KORVELT_HD2 KORVELT_HD3 KORVELT_DOS KORVELT_BOOT \
      KORVELT_CWD KORVELT_SELF KORVELT_CLOCK COMSPEC KORVELT_LOCK_WAIT

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-25}
build=${BENCH_BUILD:-$root/build-bench}
jobs=$(nproc)
((jobs > 8)) && jobs=8

. "$root/bench/measure.sh"

PATH=$PATH:/usr/sbin:/sbin
for tool in cmake mmd mdir mkfs.fat perl awk; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (mtools, dosfstools, perl)"
done
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5 (EPOCHREALTIME)"

echo "building $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target korvelt >/dev/null
kor=$build/korvelt
[ -x "$kor" ] || fail "no binary at $kor"

big_img=$work/big.img
rm -f "$big_img"
run_logged mkfs.fat -F 16 -s 1 -C "$big_img" 33000
run_logged mmd -i "$big_img" ::BIG
perl -e '
  open(my $f, "+<", $ARGV[0]) or die; binmode $f;
  read($f, my $boot, 512);
  my ($reserved, $fats, $roots, $fat_sectors) = unpack("v C v x3 v", substr($boot, 14, 10));
  my $root = ($reserved + $fats * $fat_sectors) * 512;
  my $data = $root + $roots * 32;
  my $first;
  for (my $i = 0; $i < $roots; $i++) {
    seek($f, $root + $i * 32, 0); read($f, my $e, 32);
    if (substr($e, 0, 11) eq "BIG        ") { $first = unpack("v", substr($e, 26, 2)); last }
  }
  defined $first or die "no BIG";
  my $chain = 65350;
  my $links = join("", map { pack("v", $first + $_ + 1) } 0 .. $chain - 2) . pack("v", 0xFFFF);
  for my $copy (0 .. $fats - 1) {
    seek($f, ($reserved + $copy * $fat_sectors) * 512 + $first * 2, 0); print $f $links;
  }
  my $deleted = "\xE5" . ("\0" x 31);
  seek($f, $data + ($first - 2) * 512 + 64, 0); print $f $deleted x 14;   # after "." and ".."
  for my $c (1 .. 4095) { seek($f, $data + ($first + $c - 2) * 512, 0); print $f $deleted x 16 }
' "$big_img" || fail "could not build the big directory"

kor_big_lookup() { if KORVELT_RAMDRIVE_R=$big_img "$kor" -t 'R:\BIG\NONE.DAT' R </dev/null >"$out" 2>&1; then return 1; fi
  [ "$checking" = 0 ] || grep -q 'Error reading R:\\BIG\\NONE.DAT' "$work/out"; }
mdir_big_lookup() { if mdir -i "$big_img" ::BIG/NONE.DAT >"$out" 2>&1; then return 1; fi
  [ "$checking" = 0 ] || grep -q 'not found' "$work/out"; }

echo "a lookup in a directory of 65,350 clusters ..." >&2
rounds "$runs" kor_big_lookup mdir_big_lookup

mkdir -p "$root/bench/out"
{
  echo "### A lookup in a hostile directory of 65,350 clusters and 65,536 deleted slots"
  echo
  echo "| command | time |"
  echo "|---|---:|"
  b=$(median kor_big_lookup)
  echo "| KORVELT -t 'R:\\BIG\\NONE.DAT' R (the load fails: no such file) | $(time_ms kor_big_lookup) $(verdict "$(awk -v t="$b" 'BEGIN {print t / 1e6}')" "<" 1) |"
  echo "| mdir ::BIG/NONE.DAT | $(time_ms mdir_big_lookup) |"
  echo
  echo "Goal: well under a second (each slot once; the directory's chain followed once)."
} | tee "$root/bench/out/lookup.md"
