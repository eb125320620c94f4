#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds KORVELT and a demo PC, then shows all five operations on it: a boot
# virus found and repaired, and a lost checksum file recovered from the disk.
# Nothing waits for a person: every run gets its keys on standard input.
#   tools/demo.sh                  builds in build-demo/, the demo PC in build-demo/demo-pc/
#   DEMO_BUILD=DIR tools/demo.sh   uses the programs already built in DIR
#   DEMO_DIR=DIR tools/demo.sh     puts the demo PC's files in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build=${DEMO_BUILD:-}
if [ -z "$build" ]; then
  build=build-demo
  . tools/install-missing.sh
  install_missing cmake:cmake g++:g++ make:make
  echo "Building KORVELT, korvelt-inspect and the demo PC builder in $build/ ..."
  cmake -S . -B "$build" -DKORVELT_TESTS=OFF >/dev/null
  if ! cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target korvelt korvelt-inspect korvelt-demo-pc \
      >"$build/demo-build.log" 2>&1; then
    cat "$build/demo-build.log" >&2
    exit 1
  fi
fi
build=$(cd "$build" && pwd)
pc=${DEMO_DIR:-$build/demo-pc}
mkdir -p "$pc"
pc=$(cd "$pc" && pwd)

korvelt=$build/korvelt
inspect=$build/korvelt-inspect
builder=$build/tools/korvelt-demo-pc

# The demo PC is described by these settings alone.
for name in $(compgen -e); do
  case $name in KORVELT_*|COMSPEC) unset "$name" ;; esac
done
export KORVELT_HD0=$pc/hd0.img
export KORVELT_DRIVE_H=$pc/checks
export KORVELT_CLOCK="1996-03-15 10:00:00"

if [ -t 1 ]; then bold=$'\e[1m' plain=$'\e[0m'; else bold="" plain=""; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

# The line shown for a run: a command that repeats it.
typed() {
  local line=$1 arg
  shift
  for arg in "$@"; do
    case $arg in *[\\\ ]*) line+=" '$arg'" ;; *) line+=" $arg" ;; esac
  done
  printf '%s' "$line"
}

# What a run ended with, against what the demo expects of it.
expect_status() {
  if [ "$2" -ne "$3" ]; then
    echo "demo: $1 ended with exit status $2, not $3" >&2
    exit 1
  fi
}

# korvelt KEYS EXPECTED-STATUS ARGS...: one run, its keys typed ahead on
# standard input.
run() {
  local keys=$1 expected=$2 status=0 line
  shift 2
  line=$(typed korvelt "$@")
  [ -z "$keys" ] || line="printf '${keys//$'\r'/\\r}' | $line"
  printf '$ %s\n' "$line"
  "$korvelt" "$@" < <(printf '%s' "$keys") || status=$?
  expect_status "korvelt $*" "$status" "$expected"
  # The scan's dots end without a line break.
  [ "$1" != -e ] || echo
  echo "(exit status $status)"
}

# korvelt-inspect EXPECTED-STATUS ARGS...: it asks nothing, so it gets no keys.
look() {
  local expected=$1 status=0
  shift
  printf '$ %s\n' "$(typed korvelt-inspect "$@")"
  "$inspect" "$@" </dev/null || status=$?
  expect_status "korvelt-inspect $*" "$status" "$expected"
  echo "(exit status $status)"
}

say "Building the demo PC: a 39 MiB hard disk with MS-DOS-style boot sectors and system files"
rm -rf "$KORVELT_DRIVE_H"
mkdir -p "$KORVELT_DRIVE_H"
"$builder" build "$pc"
echo "The PC: KORVELT_HD0=$KORVELT_HD0 (drive C:), KORVELT_DRIVE_H=$KORVELT_DRIVE_H (drive H:)"

say "Install: record drive C's start-up path in C:\\KORVELT.DAT, and a copy on host drive H:"
run "" 0 -i
run "" 0 -i 'H:\KORVELT.DAT' C

say "Test: nothing has changed"
run "" 0 -t

say "A boot virus strikes: the master boot record moves to sector 7, virus code takes its place"
"$builder" infect "$KORVELT_HD0"

say "Test: KORVELT finds the change (exit status 1; a key answers its pause)"
run ' ' 1 -t

say "A closer look: korvelt-inspect names the changed bytes and reads the pattern (it writes nothing)"
look 1 check

say "Repair: write the recorded master boot record and boot record back (answered yes, yes)"
run yy 0 -r

say "Test: all clear again"
run "" 0 -t

say "Worse: C:\\KORVELT.DAT is deleted, then a stray write damages C's boot record"
"$builder" delete "$KORVELT_HD0" 'C:\KORVELT.DAT'
"$builder" damage-boot "$KORVELT_HD0"

say "Emergency repair: scan hard disk 0 for the deleted file's data, restore from it (yes, yes)"
run yy 0 -e

say "Last test, against the copy kept outside the image on drive H:"
run "" 0 -t 'H:\KORVELT.DAT' C

say "The demo ran to its end."
echo "Its images stay in $pc; README.md shows how to check your own."
