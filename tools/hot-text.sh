#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes src/programs/hot_text.ld: the input sections that korvelt's runs
# execute, which the static Release link then places together at the start
# of the program's text. A run touches the code it needs in a few stretches
# of 64 KiB instead of in most of the program's 1.3 MB: the kernel maps the
# program a stretch at a page fault, and every stretch mapped counts in the
# resident set. Run it when what a run executes has changed much; a section
# the list names that is gone costs nothing, and a new one only its place.
#
#   tools/hot-text.sh     (valgrind, mtools, dosfstools, fdisk; under a minute)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-hot-text
out=$root/src/programs/hot_text.ld
export LC_ALL=C MTOOLS_SKIP_CHECK=1

. tools/install-missing.sh
install_missing valgrind:valgrind callgrind_annotate:valgrind mcopy:mtools mkfs.fat:dosfstools sfdisk:fdisk

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=OFF -DKORVELT_COM=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map,$build/korvelt.map" >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvelt >/dev/null
kor=$build/korvelt

# A hard disk of 20 x 16 x 63 with the files of a DOS boot disk and the
# program's own, and a small disk for the scan.
work=$(mktemp -d -t korvelt-hot.XXXXXX)
trap 'rm -rf "$work"' EXIT
img=$work/hd.img
truncate -s $((20 * 16 * 63 * 512)) "$img"
echo "start=63, type=6, bootable" | sfdisk -q "$img"
mkfs.fat -F 16 --offset 63 -h 63 "$img" $(((20 * 16 * 63 - 63) / 2)) >/dev/null
vol="$img@@$((63 * 512))"
for f in IO.SYS MSDOS.SYS COMMAND.COM KORVELT.EXE; do
  head -c 40000 /dev/urandom >"$work/file"
  mcopy -i "$vol" "$work/file" "::$f"
done
mattrib -i "$vol" +r +h +s ::IO.SYS ::MSDOS.SYS
printf nn >"$work/nn"
export KORVELT_HD0=$img 'KORVELT_SELF=C:\KORVELT.EXE'
profile() {   # NAME ARGS...: the functions one run executes
  local name=$1
  shift
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$name" "$kor" "$@" \
    <"$work/nn" >/dev/null 2>&1 || true
}
profile x -x
profile i -i
profile q -q
profile t -t
KORVELT_HD0_CHS=20,16,63 profile t-chs -t
profile r -r
profile i2 -i
# The README's own test: the program file is the program itself, on Z:.
(unset KORVELT_SELF; profile self-i -i 'C:\SELF.DAT'; profile self-t -t 'C:\SELF.DAT')
truncate -s $((4 * 2 * 17 * 512)) "$work/small.img"
KORVELT_HD0=$work/small.img KORVELT_HD0_CHS=4,2,17 profile e -e

# The input sections the map lists in the text's output sections
# (.text.first from the list in use, and .text), in address order, with the
# object of each.
awk '
  /^\.text[^ ]* / {on = 1; next}
  /^\.[^ ]/ {on = 0}
  !on {next}
  /^ \.text[^ ]* +0x/ {print substr($2, 3), "B", $1, $4; next}
  /^ \.text[^ ]*$/ {section = $1; next}
  section != "" && /^ +0x/ {print substr($1, 3), "B", section, $3; section = ""}
' "$build/korvelt.map" >"$work/sections"
# The input sections that the runs of the profiles FILES... execute: each
# function's address, then the section that holds it (addresses of one
# width sort as text).
patterns() {
  local f
  for f in "$@"; do
    callgrind_annotate --threshold=100 "$f" 2>/dev/null |
      awk '/file:function/ {on = 1; next} on && NF >= 2 {sub(/^.*\?\?\?:/, ""); sub(/ \[.*$/, ""); sub(/'"'"'[0-9]+$/, ""); print}'
  done | sort -u >"$work/functions"
  nm --defined-only "$kor" | awk 'NR == FNR {want[$0] = 1; next} ($3 in want) {print $1, "F"}' "$work/functions" - \
    >"$work/addresses"
  sort "$work/sections" "$work/addresses" | awk '
    $2 == "B" {section = $3; object = $4; next}
    section != "" && !((section, object) in seen) {
      seen[section, object] = 1
      n = split(object, path, "/"); file = path[n]
      if (match(file, /\(.*\)$/)) {
        member = substr(file, RSTART + 1, RLENGTH - 2); archive = substr(file, 1, RSTART - 1)
        print (section == ".text" ? "*" archive ":" member "(" section ")" : "*(" section ")")
      } else {
        print (section == ".text" ? "*" file "(" section ")" : "*(" section ")")
      }
    }'
}
# What the runs made most often execute comes first, in the fewest
# stretches: the unknown option, the quick test and the test, on a disk
# with its geometry given and without. Before it,
# what every run executes at start but valgrind, which gives a program no
# vDSO, never shows: the C library's lookup of the vDSO's functions (its
# entry in the list of the link's objects, its hash table, the lock taken
# meanwhile) and the frame registration of crtbeginT.o.
{
  printf '%s\n' '*crtbeginT.o(.text)' '*libc.a:dl-lookup.o(.text)' '*libc.a:dl-object.o(.text)' \
    '*libc.a:dl-setup_hash.o(.text)' '*libc.a:pthread_mutex_lock.o(.text)' \
    '*libc.a:pthread_mutex_unlock.o(.text)'
  patterns "$work"/cg.x "$work"/cg.q "$work"/cg.t "$work"/cg.t-chs "$work"/cg.self-t
  patterns "$work"/cg.*
} | awk '!seen[$0]++' >"$work/patterns"

{
  echo "/* SPDX-License-Identifier: MIT */"
  echo "/* The input sections korvelt's runs execute, first in its text: written by"
  echo "   tools/hot-text.sh from the runs it profiles; the static Release link of"
  echo "   korvelt adds it to the default linker script. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.first :"
  echo "  {"
  sed 's/^/    /' "$work/patterns"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$out"
echo "$(wc -l <"$work/patterns") sections in $out" >&2
