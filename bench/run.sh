#!/usr/bin/env bash
# Measures KORVELT against what a user would run instead, on images made
# here, and prints a table: every figure is the median of several runs with
# its spread (min-max), after one warm-up run that also fills the page cache.
#
#   bench/run.sh                  full run: 5 rounds, images up to 8.4 GB
#   BENCH_QUICK=1 bench/run.sh    3 rounds, without the 8.4 GB image
#
#   BENCH_RUNS=N      rounds for the scans of 1 GiB and more; the shorter runs take 5 x N
#   BENCH_BUILD=dir   build directory (default build-bench)
#   BENCH_DIR=dir     where the images go (default: a new temporary directory,
#                     removed at the end; big images are sparse)
#
# The table is also written to bench/out/latest.md.
set -euo pipefail
export LC_ALL=C TZ=UTC0 MTOOLS_SKIP_CHECK=1
unset KORVELT_FD0 KORVELT_FD1 KORVELT_HD1 KORVELT_HD2 KORVELT_HD3 KORVELT_DOS KORVELT_BOOT \
      KORVELT_CWD KORVELT_SELF KORVELT_CLOCK KORVELT_FAULTS COMSPEC

root=$(cd "$(dirname "$0")/.." && pwd)
quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then runs=${BENCH_RUNS:-3}; else runs=${BENCH_RUNS:-5}; fi
fast_runs=$((runs * 5))
build=${BENCH_BUILD:-$root/build-bench}

. "$root/bench/measure.sh"

PATH=$PATH:/usr/sbin:/sbin
for tool in cmake mcopy mdir mtype mattrib mdel mmd mkfs.fat sfdisk dd grep sha256sum truncate awk perl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (mtools, dosfstools, fdisk, coreutils, perl)"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time (GNU time) is not installed"
[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5 (EPOCHREALTIME)"

# --- the Release binary -------------------------------------------------------
echo "building $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvelt >/dev/null
kor=$build/korvelt
[ -x "$kor" ] || fail "no binary at $kor"

# --- images -----------------------------------------------------------------
cyl_bytes=$((255 * 63 * 512))    # one cylinder of the largest BIOS geometry

# The 504 MB PC: 1024 x 16 x 63, one FAT16 partition from sector 63.
pc_img=$work/pc.img
pc_chs=1024,16,63
pc_vol=$pc_img@@$((63 * 512))
make_pc() {
  truncate -s $((1024 * 16 * 63 * 512)) "$pc_img"
  echo "start=63, size=$((1024 * 16 * 63 - 63)), type=6, bootable" | run_logged sfdisk -q "$pc_img"
  fat16_with_files "$pc_img" 63 $((1024 * 16 * 63 - 63)) 1
  pc_run -i </dev/null >/dev/null || fail "install on the 504 MB PC failed"
}
pc_run() { KORVELT_HD0=$pc_img KORVELT_HD0_CHS=$pc_chs KORVELT_SELF='C:\KORVELT.EXE' "${wrap[@]}" "$kor" "$@"; }

# A disk of `bytes` with 255 heads and 63 sectors; its whole cylinders are
# the BIOS disk. KORVELT is installed on a small FAT16 partition in its last
# two cylinders, so the scan finds the record near the end. Every 16 MiB
# before that partition holds a newline byte, as a disk with text on it
# would: on a disk without one grep keeps the whole image in memory as a
# single line (4.2 GB resident and 11 s for 2 GiB here), and that would
# measure grep's worst case rather than its scan.
make_scan_disk() {
  local img=$1 bytes=$2
  local cyl=$((bytes / cyl_bytes))
  local start=$(((cyl - 2) * 255 * 63))
  truncate -s "$bytes" "$img"
  for ((at = 4095; at < start * 512; at += 16 << 20)); do
    printf '\n' | dd of="$img" bs=1 seek="$at" conv=notrunc status=none
  done
  echo "start=$start, size=$((2 * 255 * 63)), type=6, bootable" | run_logged sfdisk -q "$img"
  fat16_with_files "$img" "$start" $((2 * 255 * 63)) 0
  KORVELT_HD0=$img KORVELT_HD0_CHS=$cyl,255,63 "$kor" -i </dev/null >/dev/null ||
    fail "install on $img failed"
}

# A FAT16 volume of 512-byte clusters whose directory BIG runs through
# 65,350 of them, its first 65,536 slots deleted entries: a lookup of a name
# it does not hold reads every slot.
big_img=$work/big.img
make_big_directory() {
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
}
big_run() { KORVELT_RAMDRIVE_R=$big_img "$kor" "$@"; }
kor_big_lookup() { if big_run -t 'R:\BIG\NONE.DAT' R </dev/null >"$out" 2>&1; then return 1; fi
  [ "$checking" = 0 ] || grep -q 'Error reading R:\\BIG\\NONE.DAT' "$work/out"; }
mdir_big_lookup() { if mdir -i "$big_img" ::BIG/NONE.DAT >"$out" 2>&1; then return 1; fi
  [ "$checking" = 0 ] || grep -q 'not found' "$work/out"; }

# --- measuring ----------------------------------------------------------------
wrap=()    # a command put before KORVELT, for the memory runs
# Peak resident set of a KORVELT run, KB: the largest of three.
peak_rss() {
  local name=$1 best=0 kb i
  for ((i = 0; i < 3; i++)); do
    prep "$name"
    wrap=(/usr/bin/time -f %M -o "$work/rss")
    "$name" || { wrap=(); fail "$name: the memory run failed"; }
    wrap=()
    kb=$(tail -n 1 "$work/rss")
    [ "$kb" -gt "$best" ] && best=$kb
  done
  echo "$best"
}

# --- the commands ---------------------------------------------------------------
# In the warm-up run (checking=1) each keeps its output in $out and looks at it.
checking=0
out=/dev/null
scan_img=""
scan_cyl=0

kor_scan() {
  printf nn | KORVELT_HD0=$scan_img KORVELT_HD0_CHS=$scan_cyl,255,63 "${wrap[@]}" "$kor" -e \
    >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || { grep -q '\*' "$work/out" && grep -q 'No changes on hard disk 0' "$work/out"; }
}
dd_scan() { dd if="$scan_img" bs=32256 of=/dev/null status=none; }
grep_scan() {
  grep -c -a -F 'KORVELT Mar 10, 1992' "$scan_img" >"$out" || return 1
  [ "$checking" = 0 ] || [ "$(cat "$work/out")" -ge 1 ]
}
# Start and exit alone: no operation, the usage text.
kor_usage() { if "$kor" >"$out" 2>&1; then return 1; fi
  [ "$checking" = 0 ] || grep -q 'Usage' "$work/out"; }
kor_test() { pc_run -t </dev/null >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || grep -q 'everything looks fine' "$work/out"; }
kor_quick() { pc_run -q </dev/null >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || grep -q 'everything looks fine' "$work/out"; }
kor_repair() { printf nn | pc_run -r >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || grep -q 'No write' "$work/out"; }
# The install needs the old checksum file gone: its _prep step, not timed.
kor_install_prep() { mdel -i "$pc_vol" ::KORVELT.DAT 2>/dev/null || true; }
kor_install() { pc_run -i </dev/null >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || grep -q 'installed' "$work/out"; }
# The install over the file the one before made: the commit also frees the
# old file's clusters.
kor_reinstall() { printf y | pc_run -i >"$out" 2>&1 || return 1
  [ "$checking" = 0 ] || grep -q 'Overwrite.*installed' <(tr -d '\n' <"$work/out"); }
# What a user would script without KORVELT: the two boot sectors, the root
# directory and the four files, into one digest to compare with a saved one.
pipeline() {
  { dd if="$pc_img" bs=512 count=1 status=none
    dd if="$pc_img" bs=512 skip=63 count=1 status=none
    mdir -a -i "$pc_vol" ::/
    mtype -i "$pc_vol" ::IO.SYS
    mtype -i "$pc_vol" ::MSDOS.SYS
    mtype -i "$pc_vol" ::COMMAND.COM
    mtype -i "$pc_vol" ::KORVELT.EXE; } | sha256sum >"$out" || return 1
  [ "$checking" = 0 ] || grep -q '^[0-9a-f]\{64\} ' "$work/out"
}

# --- run ----------------------------------------------------------------------
payloads
echo "making images in $work ..." >&2
make_pc

sizes=(67108864 536870912 1073741824)
names=("64 MiB" "512 MiB" "1 GiB")
if [ "$quick" != 1 ]; then
  sizes+=(8422686720)
  names+=("8.4 GB (1024x255x63)")
fi

declare -A scanned rss_scan
for i in "${!sizes[@]}"; do
  bytes=${sizes[$i]}
  scan_img=$work/disk$i.img
  scan_cyl=$((bytes / cyl_bytes))
  echo "scan ${names[$i]} ..." >&2
  make_scan_disk "$scan_img" "$bytes"
  if ((bytes >= 1073741824)); then
    rounds "$runs" kor_scan dd_scan grep_scan
    for t in kor_scan dd_scan grep_scan; do us[$t.$i]=${us[$t]}; done
    rss_scan[$i]=$(peak_rss kor_scan)
  else
    rounds "$fast_runs" kor_scan dd_scan   # short runs: more of them
    for t in kor_scan dd_scan; do us[$t.$i]=${us[$t]}; done
  fi
  scanned[$i]=$((scan_cyl * cyl_bytes))
  rm -f "$scan_img"   # the next image gets the page cache
done

echo "test, quick test and the pipeline ..." >&2
rounds "$fast_runs" kor_test kor_quick pipeline kor_usage
echo "install and repair ..." >&2
rounds "$fast_runs" kor_install kor_reinstall kor_repair
rss_test=$(peak_rss kor_test)
rss_quick=$(peak_rss kor_quick)
rss_install=$(peak_rss kor_install)
rss_reinstall=$(peak_rss kor_reinstall)
rss_repair=$(peak_rss kor_repair)
echo "a lookup in a directory of 65,350 clusters ..." >&2
make_big_directory
rounds "$fast_runs" kor_big_lookup mdir_big_lookup

# --- the table ------------------------------------------------------------------
report() {
  local cpu
  cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r);"
  echo "KORVELT $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), Release build."
  echo "Medians of $runs rounds (scans of 1 GiB and more) or $fast_runs rounds (the rest), min-max"
  echo "in brackets;"
  echo "page cache warm. MB = 10^6 bytes."
  echo
  echo "### 1. Emergency scan (-e, \"nn\" on stdin) against dd and grep"
  echo
  echo "| image | program | bytes read | time | MB/s |"
  echo "|---|---|---:|---:|---:|"
  local i size
  for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    ((size >= 1073741824)) || continue
    echo "| ${names[$i]} | KORVELT -e | ${scanned[$i]} | $(time_s "kor_scan.$i") | $(rate "${scanned[$i]}" "kor_scan.$i") |"
    echo "| | dd bs=32256 | $size | $(time_s "dd_scan.$i") | $(rate "$size" "dd_scan.$i") |"
    echo "| | grep -c -a -F | $size | $(time_s "grep_scan.$i") | $(rate "$size" "grep_scan.$i") |"
  done
  echo
  echo "| image | KORVELT / dd throughput (goal >= 0.9) | grep time / KORVELT time (goal > 1) |"
  echo "|---|---:|---:|"
  local kr dr gr r1 r2
  for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    ((size >= 1073741824)) || continue
    kr=$(awk -v b="${scanned[$i]}" -v t="$(median "kor_scan.$i")" 'BEGIN {print b / t}')
    dr=$(awk -v b="$size" -v t="$(median "dd_scan.$i")" 'BEGIN {print b / t}')
    r1=$(judged "$kr" "$dr" ">=" 0.9)
    r2=$(judged "$(median "grep_scan.$i")" "$(median "kor_scan.$i")" ">" 1)
    echo "| ${names[$i]} | $r1 | $r2 |"
  done
  echo
  echo "The BIOS disk is the image's whole cylinders of 255 x 63 sectors; KORVELT reads"
  echo "those, dd and grep the whole file."
  echo
  echo "### 2. Test and quick test on the 504 MB PC against the shell pipeline"
  echo
  local t q p
  t=$(median kor_test); q=$(median kor_quick); p=$(median pipeline)
  echo "| command | time | share of the pipeline's time |"
  echo "|---|---:|---:|"
  echo "| pipeline: dd x 2, mdir -a, mtype x 4, sha256sum | $(time_ms pipeline) | 1 |"
  r1=$(judged "$t" "$p" "<=" 0.15); r2=$(ratio "$q" "$p")
  echo "| KORVELT -t | $(time_ms kor_test) | $r1 (goal <= 0.15) |"
  echo "| KORVELT -q | $(time_ms kor_quick) | $r2 |"
  echo "| KORVELT without an operation (start, usage text, exit) | $(time_ms kor_usage) | $(ratio "$(median kor_usage)" "$p") |"
  echo
  echo "### 3. Every operation: time and peak resident memory (goal <= 4096 KB)"
  echo
  echo "| operation | time | peak RSS |"
  echo "|---|---:|---:|"
  echo "| -i install on the 504 MB PC | $(time_ms kor_install) | $rss_install KB $(verdict "$rss_install" "<=" 4096) |"
  echo "| -i install over the file, \"y\" | $(time_ms kor_reinstall) | $rss_reinstall KB $(verdict "$rss_reinstall" "<=" 4096) |"
  echo "| -t test | $(time_ms kor_test) | $rss_test KB $(verdict "$rss_test" "<=" 4096) |"
  echo "| -q quick test | $(time_ms kor_quick) | $rss_quick KB $(verdict "$rss_quick" "<=" 4096) |"
  echo "| -r repair, \"nn\" | $(time_ms kor_repair) | $rss_repair KB $(verdict "$rss_repair" "<=" 4096) |"
  for i in "${!sizes[@]}"; do
    [ -n "${rss_scan[$i]:-}" ] || continue
    echo "| -e scan, ${names[$i]} | $(time_s "kor_scan.$i") | ${rss_scan[$i]} KB $(verdict "${rss_scan[$i]}" "<=" 4096) |"
  done
  echo
  echo "### 4. Scan cost against disk size"
  echo
  echo "| image | KORVELT -e MB/s | dd MB/s | KORVELT / dd | KORVELT against its rate on the largest image |"
  echo "|---|---:|---:|---:|---:|"
  local last=$((${#sizes[@]} - 1)) top
  top=$(awk -v b="${scanned[$last]}" -v t="$(median "kor_scan.$last")" 'BEGIN {print b / t}')
  for i in "${!sizes[@]}"; do
    kr=$(awk -v b="${scanned[$i]}" -v t="$(median "kor_scan.$i")" 'BEGIN {print b / t}')
    dr=$(awk -v b="${sizes[$i]}" -v t="$(median "dd_scan.$i")" 'BEGIN {print b / t}')
    echo "| ${names[$i]} | $(rate "${scanned[$i]}" "kor_scan.$i") | $(rate "${sizes[$i]}" "dd_scan.$i") | $(ratio "$kr" "$dr") | $(ratio "$kr" "$top") |"
  done
  echo
  echo "Whole runs: the start and exit of the process ($(time_ms kor_usage) above) weigh most on the"
  echo "smallest image. KORVELT / dd is the steadier figure: load from elsewhere on the machine and"
  echo "the page cache move both alike."
  echo
  echo "### 5. A lookup in a hostile directory of 65,350 clusters and 65,536 deleted slots"
  echo
  echo "| command | time |"
  echo "|---|---:|"
  local b
  b=$(median kor_big_lookup)
  echo "| KORVELT -t 'R:\\BIG\\NONE.DAT' R (the load fails: no such file) | $(time_ms kor_big_lookup) $(verdict "$(awk -v t="$b" 'BEGIN {print t / 1e6}')" "<" 1) |"
  echo "| mdir ::BIG/NONE.DAT | $(time_ms mdir_big_lookup) |"
  echo
  echo "Goal: well under a second (each slot once; the directory's chain followed once)."
}

mkdir -p "$root/bench/out"
report | tee "$root/bench/out/latest.md"
