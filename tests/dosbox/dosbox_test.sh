#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# KORVELT.COM in DOSBox, whose BIOS and DOS no one here wrote, headless,
# against the Linux build: the usage text and its exit statuses (also as a
# batch file reads ERRORLEVEL), the refusal of DOS 2.11, and the emergency
# scan of a hard disk image on BIOS drive 80h with the answers in the
# keyboard buffer, the image afterwards byte for byte what the Linux
# build's -e makes of it; then the location capture's hook on DOSBox's
# vector table (SPYTEST.COM). DOSBox's INT 25h reads no disk, so install
# and test cannot run there. One run of DOSBox for all of it.
#   dosbox_test.sh KORVELT KORVELT.COM HELPER_DIR WORK_DIR
# Exit status 77 (skipped) without dosbox or the disk tools.
set -uo pipefail
linux=$1 com=$2 helpers=$3 work=$4

for tool in dosbox sfdisk mkfs.fat mcopy mdel mattrib; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/run"
cp "$com" "$helpers/CAPTURE.COM" "$helpers/KEYS.COM" "$helpers/SPYTEST.COM" "$work/run/" || exit 1
export MTOOLS_SKIP_CHECK=1

# 10 x 16 x 63, one FAT16 partition from sector 63 with system files and a
# shell. Installed by the Linux build, then the checksum file deleted and
# both boot records damaged, as the emergency scan expects to find them.
cylinders=10 heads=16 sectors=63
image=$work/base.img
total=$((cylinders * heads * sectors))
truncate -s $((total * 512)) "$image"
printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' $((total - 63)) | sfdisk -q "$image" || exit 1
mkfs.fat -F 16 -s 1 -h 63 -n KORVELTTEST --offset 63 "$image" $(((total - 63) / 2)) >/dev/null || exit 1
printf 'MBR code' | dd of="$image" conv=notrunc status=none
for f in IO.SYS MSDOS.SYS COMMAND.COM; do
  head -c $((3000 + ${#f} * 1111)) /dev/urandom >"$work/$f"
  mcopy -i "$image@@$((63 * 512))" "$work/$f" "::/$f" || exit 1
done
mattrib -i "$image@@$((63 * 512))" +h +s +r ::/IO.SYS ::/MSDOS.SYS
machine=(KORVELT_HD0="$image" KORVELT_HD0_CHS=$cylinders,$heads,$sectors 'KORVELT_CLOCK=2026-12-23 12:00:00')
env -i "${machine[@]}" "$linux" -i >/dev/null || exit 1
mdel -i "$image@@$((63 * 512))" ::/KORVELT.DAT
printf 'DAMAGED!' | dd of="$image" bs=1 seek=$((63 * 512 + 62)) conv=notrunc status=none
printf 'VIRUS' | dd of="$image" bs=1 seek=10 conv=notrunc status=none
cp "$image" "$work/linux.img"
cp "$image" "$work/run/DOSBOX.IMG"

# What the Linux build does: NAME KEYS [SETTING...] -- ARGUMENTS...
expect() {
  local name=$1 keys=$2
  shift 2
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  printf '%s' "$keys" | env -i "${settings[@]}" "$linux" "$@" >"$work/$name.out" 2>"$work/$name.err"
  printf '%s' $? >"$work/$name.rc"
}
expect none '' --
expect x '' -- -x
expect i '' -- -i X.DAT 1
expect v2 '' KORVELT_DOS=2.11 -- -t
expect e yy KORVELT_HD0="$work/linux.img" KORVELT_HD0_CHS=$cylinders,$heads,$sectors -- -e
cp "$(dirname "$0")/spytest.expected" "$work/spy.out"
: >"$work/spy.err"
printf 0 >"$work/spy.rc"

# The scan looks for a key after each of the 10 cylinders and takes any it
# finds: ten keys that do not stop it, then the two answers.
level() { # NAME ARGUMENTS: the run's ERRORLEVEL, as a batch file tells it
  printf 'KORVELT.COM %s >NUL\r\nIF ERRORLEVEL 1 GOTO %s1\r\nECHO 0>%s.LVL\r\nGOTO %s\r\n' "$2" "$1" "$1" "$1"
  printf ':%s1\r\nECHO 1>%s.LVL\r\n:%s\r\n' "$1" "$1" "$1"
}
{
  printf '@ECHO OFF\r\n'
  printf 'CAPTURE NONE.OUT NONE.ERR NONE.RC KORVELT.COM\r\n'
  printf 'CAPTURE X.OUT X.ERR X.RC KORVELT.COM -x\r\n'
  printf 'CAPTURE I.OUT I.ERR I.RC KORVELT.COM -i X.DAT 1\r\n'
  level NONE ''
  level X -x
  level I '-i X.DAT 1'
  printf 'VER SET 2 11\r\nCAPTURE V2.OUT V2.ERR V2.RC KORVELT.COM -t\r\nVER SET 5 0\r\n'
  printf 'KEYS nnnnnnnnnnyy\r\nCAPTURE E.OUT E.ERR E.RC KORVELT.COM -e\r\n'
  printf 'CAPTURE SPY.OUT SPY.ERR SPY.RC SPYTEST.COM\r\n'
} >"$work/run/RUN.BAT"

{
  printf '[sdl]\nfullscreen=false\noutput=surface\n[dosbox]\nmemsize=16\n'
  printf '[cpu]\ncore=normal\ncycles=max\n'
  printf '[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n'
  printf '[autoexec]\nmount c "%s"\n' "$work/run"
  printf 'imgmount 2 "%s" -size 512,%d,%d,%d -fs none\n' "$work/run/DOSBOX.IMG" $sectors $heads $cylinders
  printf 'c:\ncall RUN.BAT\nexit\n'
} >"$work/dosbox.conf"
HOME=$work SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox -conf "$work/dosbox.conf" -exit \
  >"$work/dosbox.log" 2>&1 || { echo "dosbox failed:"; cat "$work/dosbox.log"; exit 1; }

failed=0
report() { # NAME PROBLEM
  echo "$1: $2"
  failed=1
}
for name in none x i v2 e spy; do
  upper=${name^^}
  for stream in out err rc; do
    if ! cmp -s "$work/$name.$stream" "$work/run/$upper.${stream^^}"; then
      report "$name" "the $stream differs"
      diff <(od -c "$work/$name.$stream") <(od -c "$work/run/$upper.${stream^^}" 2>/dev/null) | head -20
    fi
  done
done
for name in none x i; do
  want=$(cat "$work/$name.rc")
  grep -qs "^$want" "$work/run/${name^^}.LVL" || report "$name" "ERRORLEVEL is not $want"
done
cmp -s "$work/linux.img" "$work/run/DOSBOX.IMG" || report e "the image after -e differs"
cmp -s "$image" "$work/linux.img" && report e "the Linux build's -e changed nothing"
[ $failed = 0 ] && echo "KORVELT.COM in DOSBox: as the Linux build"
exit $failed
